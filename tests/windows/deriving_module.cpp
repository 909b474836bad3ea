#include "deriving_module.h"

#include "frame/exceptions.h"

namespace {

// Known to no other module: a catcher elsewhere sees it only as its base.
class CDerivedFailure : public CGxBaseException {
 public:
  explicit CDerivedFailure(char* text) : m_text(text) {}
  char* GetText() override { return m_text; }

 private:
  char* m_text;
};

}  // namespace

extern "C" NWTEST_DERIVING_API void NW_CALL nwtest_throw_derived(char* text) {
  throw CDerivedFailure(text);
}
