/*
 * Builds the debugger's parts over one session, later ones from earlier ones, and gives the
 * evaluator a callback for a thread's exception, null when none is known.
 */
#include "dremdebug/debugger.h"

namespace dremdebug {

Debugger::Debugger(dremclient::Session& session)
    : target_(session),
      inspector_(target_),
      evaluator_(target_, inspector_),
      breakpoints_(target_, inspector_, evaluator_, notices_),
      execution_(target_, inspector_, breakpoints_, notices_) {
    evaluator_.onException([this](std::uint64_t thread) {
        auto t = execution_.thrown(thread);
        return t ? t->exception : Value::ofObject(tag::object, 0);
    });
}

}  // namespace dremdebug
