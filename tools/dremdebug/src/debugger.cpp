#include "dremdebug/debugger.h"

namespace dremdebug {

Debugger::Debugger(dremclient::Session& session)
    : target_(session),
      inspector_(target_),
      evaluator_(target_, inspector_),
      breakpoints_(target_, inspector_, evaluator_, notices_),
      execution_(target_, inspector_, breakpoints_, notices_) {}

}  // namespace dremdebug
