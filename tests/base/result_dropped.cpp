// Not part of any program: the tests compile it to show that a dropped
// Result does not build, while one that is read, or discarded on purpose,
// does.
#include "base/error.h"

namespace {

korvo::Result<int> answer() { return 42; }
korvo::Result<void> done() { return {}; }

}  // namespace

int main() {
#ifdef KORVO_READ_RESULTS
  if (!answer() || !done()) return 1;
  (void)done();
#else
  answer();
  done();
#endif
  return 0;
}
