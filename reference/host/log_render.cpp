/*
 * Turns a message id, a catalog template and a va_list into one line of log text. The id alone
 * decides how the list is read, into a vector of tagged arguments; rendering then walks the
 * template and takes arguments from that vector in order, so a template that disagrees with the
 * list can't cause a stray read. Texts are held as borrowed pointers, which must stay valid until
 * rendering ends.
 */
#include "host/log_render.h"

#include <cstdio>
#include <cstring>

#include "frame/netwarp_abi.h"

namespace nwhost {
namespace {

// The number of %ld directives in a text that is itself a format.
std::size_t CountLongs(const char* text) {
  std::size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    // Both percent signs are skipped together, so "%%ld" counts as no argument: it prints as
    // "%ld".
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 'l' && p[2] == 'd') {
      ++n;
      p += 2;
    }
  }
  return n;
}

// Hands out the arguments in order, across nested templates too. An argument of the wrong kind is
// still used up, so one mismatch doesn't shift the directives after it.
class Cursor {
 public:
  explicit Cursor(const std::vector<LogArgument>& args) : m_args(args) {}
  const char* Text() {
    if (m_next >= m_args.size()) return nullptr;
    const LogArgument& arg = m_args[m_next++];
    return arg.isText ? arg.text : nullptr;
  }
  bool Long(long* value) {
    if (m_next >= m_args.size()) return false;
    const LogArgument& arg = m_args[m_next++];
    if (arg.isText) return false;
    *value = arg.number;
    return true;
  }

 private:
  const std::vector<LogArgument>& m_args;
  std::size_t m_next = 0;
};

void Render(std::string_view templ, Cursor& args, bool nested, std::string& out) {
  for (std::size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c != '%' || i + 1 >= templ.size()) {
      out.push_back(c);
      continue;
    }
    const char d = templ[i + 1];
    if (d == '%') {
      out.push_back('%');
      ++i;
    } else if (d == 's') {
      const char* text = args.Text();
      out.append(text != nullptr ? text : kMissingArgument);
      ++i;
    } else if (d == 'l' && i + 2 < templ.size() && templ[i + 2] == 'd') {
      long value = 0;
      if (args.Long(&value)) {
        out.append(std::to_string(value));
      } else {
        out.append(kMissingArgument);
      }
      i += 2;
    } else if (d == 'F' && !nested) {
      // The inner text draws on the same cursor. With the template "%F (%ld)" and the arguments
      // "code %ld" and 5, the inner text takes the 5 and the result is "code 5 (<missing>)".
      const char* inner = args.Text();
      if (inner != nullptr) {
        Render(inner, args, true, out);
      } else {
        out.append(kMissingArgument);
      }
      ++i;
    } else {
      // Only the percent sign is consumed; the character after it goes through the loop as usual.
      out.push_back(c);
    }
  }
}

}  // namespace

std::vector<LogArgument> ReadLogArguments(std::int32_t id, va_list* args) {
  std::vector<LogArgument> out;
  if (args == nullptr) return out;
  std::size_t longs = 0;
  if (id == WAN_MSG_TEXT) {
    longs = SIZE_MAX;  // as many as the text asks for
  } else if (id == WAN_MSG_OPERATION_FAILED) {
    longs = 1;
  } else {
    return out;  // WAN_MSG_THREAD_INIT_FAILED, WAN_MSG_LAUNCH_STATUS, others: no arguments
  }
  va_list copy;
  va_copy(copy, *args);
  // Both lists with arguments start with a text; a null one is the list's end.
  const char* text = va_arg(copy, const char*);
  if (text != nullptr) {
    out.push_back({true, text, 0});
    // The count comes from the argument text, not the template, because that text determines how
    // many longs the list holds.
    if (longs == SIZE_MAX) longs = CountLongs(text);
    for (std::size_t i = 0; i < longs; ++i) out.push_back({false, nullptr, va_arg(copy, long)});
  }
  va_end(copy);
  return out;
}

std::string RenderLogTemplate(std::string_view templ, const std::vector<LogArgument>& args) {
  std::string out;
  out.reserve(templ.size() + 32);
  Cursor cursor(args);
  Render(templ, cursor, false, out);
  return out;
}

std::string RenderLogMessage(std::int32_t id, std::string_view templ, va_list* args) {
  return RenderLogTemplate(templ, ReadLogArguments(id, args));
}

std::string ClassWordName(std::uint32_t classWord) {
  switch (classWord) {
    case WAN_LOG_NOTE:
      return "note";
    case WAN_LOG_LAUNCH_FAILURE:
      return "launch-failure";
    case WAN_LOG_FAILURE:
      return "failure";
    case WAN_LOG_CATALOG_FAILURE:
      return "catalog-failure";
    default: {
      char text[16];
      // Ten characters and the terminator, such as 0x0000001f, fit in the 16 bytes.
      std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(classWord));
      return text;
    }
  }
}

}  // namespace nwhost
