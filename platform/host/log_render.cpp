/*
 * Expands log templates into text and names log class words. RenderLogTemplate wraps the argument
 * list in an ArgReader and makes one pass over the template, fetching an argument as each
 * directive needs one. A nested template shares the same reader, so its directives consume the
 * arguments that follow it and the outer template continues after them.
 */
#include "log_render.h"

#include <cstdio>

#include "frame/netwarp_abi.h"

namespace nwhost {
namespace {

class ArgReader {
 public:
  // Without a list the reader starts out ended, and m_args stays uninitialised; m_copied then
  // keeps the destructor from calling va_end on it.
  explicit ArgReader(va_list* args) : m_copied(args != nullptr), m_ended(args == nullptr) {
    if (m_copied) va_copy(m_args, *args);
  }
  ~ArgReader() {
    if (m_copied) va_end(m_args);
  }
  ArgReader(const ArgReader&) = delete;
  ArgReader& operator=(const ArgReader&) = delete;

  const char* Text() {
    if (m_ended) return nullptr;
    const char* text = va_arg(m_args, const char*);
    if (text == nullptr) m_ended = true;
    return text;
  }
  bool Long(long* value) {
    if (m_ended) return false;
    *value = va_arg(m_args, long);
    return true;
  }

 private:
  va_list m_args;
  bool m_copied;
  bool m_ended;
};

// The template "%F: %ld" with "open %s", "x" and 5 gives "open x: 5". Passing nested as true
// limits the recursion to one level.
void Render(std::string_view templ, ArgReader& args, bool nested, std::string& out) {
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
      out.append(text != nullptr ? text : "(null)");
      ++i;
    } else if (d == 'l' && i + 2 < templ.size() && templ[i + 2] == 'd') {
      long value = 0;
      if (args.Long(&value)) {
        out.append(std::to_string(value));
      } else {
        out.push_back('?');
      }
      i += 2;
    } else if (d == 'F' && !nested) {
      const char* inner = args.Text();
      if (inner != nullptr) {
        Render(inner, args, true, out);
      } else {
        out.append("(null)");
      }
      ++i;
    } else {
      // Only the percent sign is emitted; the next pass copies the following character, so "%d"
      // comes out unchanged.
      out.push_back(c);
    }
  }
}

}  // namespace

std::string RenderLogTemplate(std::string_view templ, va_list* args) {
  std::string out;
  out.reserve(templ.size() + 32);
  ArgReader reader(args);
  Render(templ, reader, false, out);
  return out;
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
      std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(classWord));
      return text;
    }
  }
}

}  // namespace nwhost
