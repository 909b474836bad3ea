#include <exceptions.h>

class ConsumerException : public CGxBaseException {
 public:
  explicit ConsumerException(char* text) : m_text(text) {}
  char* GetText() override { return m_text; }
  char* m_text;
};

// The consumer host asks for an object of a class derived in this module and
// reads its text through the base.
extern "C" __attribute__((visibility("default"))) CGxBaseException* consumer_make_exception(
    char* text) {
  return new ConsumerException(text);
}
