/*
 * Answers questions about the debuggee's types, mostly from caches in front of the session, and
 * runs methods in its threads. A successful look-up is kept; forget() drops what belongs to a
 * type's members and code. An invocation sends its command and then reads packets itself until its
 * reply comes, so events already waiting are first moved to setAside_, which nextEvent() empties
 * before it reads the connection. A call given up on stays in abandoned_ until its reply turns up,
 * and lateReturns() then reports its thread.
 */
#include "dremdebug/target.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "dremdebug/format.h"

namespace dremdebug {
namespace proto = dremproto;

Value retag(const Value& value, std::uint8_t typeTag) {
    Value v = value;
    // Bits that are no object id must not pass for one: an int 5 retagged as an object becomes
    // null, not object 5. Between two object tags the id is kept.
    if (tag::isObject(typeTag) && !tag::isObject(v.tag)) v.bits = 0;
    v.tag = typeTag;
    return v;
}

std::uint8_t tagOfSignature(std::string_view signature) {
    // A signature's first character is its tag: "I" gives 'I' and "[I" gives '['. A String's
    // signature gives 'L', not the narrower string tag.
    return signature.empty() ? tag::void_ : static_cast<std::uint8_t>(signature[0]);
}

// ---- Types ----

Expected<std::string> Target::signature(std::uint64_t type) {
    if (auto it = signatures_.find(type); it != signatures_.end()) return it->second;
    auto got = session_.signature(type);
    // Only a success is stored, so a failed request is made again next time.
    if (got) signatures_[type] = *got;
    return got;
}

Expected<std::string> Target::className(std::uint64_t type) {
    auto sig = signature(type);
    if (!sig) return sig;
    return typeName(*sig);
}

namespace {

// The cached entry of a key, or the one the look-up makes.
template <typename Cache, typename Key, typename Fetch>
auto cached(Cache& cache, const Key& key, Fetch fetch) -> Expected<const typename Cache::mapped_type&> {
    // The result refers into the cache and holds only until the entry is erased, so it must not be
    // used across a forget() of the type.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // Fetched before the cache is indexed, so a failure leaves no empty entry behind that would
    // later pass for an answer.
    auto got = fetch();
    if (!got) return got.status();
    return cache[key] = std::move(*got);
}

}  // namespace

Expected<const std::vector<Member>&> Target::fields(std::uint64_t type) {
    return cached(fields_, type, [&] { return session_.fields(type); });
}

Expected<const std::vector<Member>&> Target::methods(std::uint64_t type) {
    return cached(methods_, type, [&] { return session_.methods(type); });
}

Expected<const Member&> Target::method(std::uint64_t type, std::uint64_t method) {
    auto all = methods(type);
    if (!all) return all.status();
    for (const Member& m : *all) {
        // Refers to an element of the cached list and lives no longer than that list.
        if (m.id == method) return m;
    }
    return Status::refused("unknown method");
}

Expected<std::uint64_t> Target::superclass(std::uint64_t type) {
    // The 0 that stands for no superclass is cached like any id; loops up the chain end on it.
    if (auto it = superclasses_.find(type); it != superclasses_.end()) return it->second;
    auto got = session_.superclass(type);
    if (got) superclasses_[type] = *got;
    return got;
}

Expected<const std::vector<FieldOf>&> Target::allFields(std::uint64_t type) {
    return cached(allFields_, type, [&]() -> Expected<std::vector<FieldOf>> {
        // The type itself comes first, then its ancestors, so the fields end up in the order in
        // which they hide one another.
        std::vector<std::uint64_t> chain;
        for (std::uint64_t t = type; t != 0;) {
            chain.push_back(t);
            auto super = superclass(t);
            // An interface or array has no class chain to walk.
            if (super.status().outcome == Outcome::errorReply) break;
            // Any other failure, such as a lost connection, fails the whole look-up, so that a
            // partial list is not cached.
            if (!super) return super.status();
            t = *super;
        }
        std::vector<FieldOf> out;
        for (std::uint64_t t : chain) {
            auto own = fields(t);
            if (!own) return own.status();
            // Each field is kept with the type that declares it, which need not be the type asked
            // about.
            for (const Member& f : *own) out.push_back({t, f});
        }
        return out;
    });
}

Expected<std::string> Target::sourceFile(std::uint64_t type) {
    if (auto it = sourceFiles_.find(type); it != sourceFiles_.end()) return it->second;
    auto got = session_.sourceFile(type);
    if (got) sourceFiles_[type] = *got;
    return got;
}

Expected<const LineTable&> Target::lineTable(std::uint64_t type, std::uint64_t method) {
    // The key names the type as well as the method, which lets forget() pick out the tables of one
    // type.
    return cached(lineTables_, std::pair{type, method}, [&] { return session_.lineTable(type, method); });
}

Expected<const VariableTable&> Target::variableTable(std::uint64_t type, std::uint64_t method) {
    return cached(variableTables_, std::pair{type, method}, [&] { return session_.variableTable(type, method); });
}

Expected<std::vector<ClassInfo>> Target::allClasses() {
    auto all = session_.allClasses();
    if (all) {
        // The list carries the signatures anyway; storing them saves a request per class later.
        for (const ClassInfo& c : *all) signatures_[c.id] = c.signature;
    }
    return all;
}

Expected<std::vector<ClassInfo>> Target::classesNamed(const std::string& name) {
    // There may be several answers, since different class loaders can each define a class of the
    // same name.
    return session_.classesBySignature(signatureOf(name));
}

Expected<std::uint64_t> Target::objectType(std::uint64_t object) {
    auto type = session_.referenceType(object);
    if (!type) return type.status();
    return type->id;
}

void Target::forget(std::uint64_t type) {
    fields_.erase(type);
    methods_.erase(type);
    // Cleared whole, because the list of every subclass holds this type's fields too. Signatures,
    // superclasses and source file names are kept.
    allFields_.clear();
    std::erase_if(lineTables_, [type](const auto& e) { return e.first.first == type; });
    std::erase_if(variableTables_, [type](const auto& e) { return e.first.first == type; });
}

// ---- Invocations ----

void Target::setAsideEvents() {
    for (;;) {
        dremwire::Packet p;
        // With no time to wait, this takes just the events that are there already and stops at the
        // first miss.
        if (!session_.connection().nextEvent(p, std::chrono::milliseconds(0)).ok()) return;
        setAside_.push_back(std::move(p));
    }
}

Expected<dremwire::Packet> Target::nextEvent(std::chrono::milliseconds timeout) {
    // These arrived earlier than anything still on the connection, so they go first to keep the
    // order. The timeout plays no part then.
    if (!setAside_.empty()) {
        dremwire::Packet packet = std::move(setAside_.front());
        setAside_.pop_front();
        return packet;
    }
    dremwire::Packet packet;
    if (Status s = session_.connection().nextEvent(packet, timeout); !s) return s;
    return packet;
}

void Target::end(std::string why) {
    // The first reason stays; later calls change nothing.
    if (ended_) return;
    ended_ = true;
    endMessage_ = std::move(why);
}

Expected<InvokeResult> Target::invoke(const dremclient::Invocation& call) { return invoke(call, session_.timeout()); }

Expected<InvokeResult> Target::invoke(const dremclient::Invocation& call, std::chrono::milliseconds limit) {
    // Separates events from before the call, which wait for nextEvent(), from those during it,
    // which go to the handler below.
    setAsideEvents();
    const std::string what = dremclient::qualifiedName(call.command);
    dremwire::Connection& c = session_.connection();
    std::int32_t id = 0;
    if (Status s =
            c.sendCommand(call.command.set, call.command.number, dremclient::encodeInvocation(call, sizes()), id);
        !s) {
        // A failed send may have left part of a command on the stream, so the connection is not
        // used further.
        c.close();
        return s.within(what);
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is set once, so events and late replies that come in do not extend it.
    const auto end = Clock::now() + limit;
    dremwire::Packet reply;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (interrupt_ && interrupt_()) {
            // The id is remembered so that the reply, whenever it comes, is recognised as this
            // call's and the thread can be reported.
            abandoned_[id] = {call.thread, callText(call)};
            return Status{Outcome::timeout,
                          what + ": interrupted; the method runs on in its thread and its result will be dropped"};
        }
        // Giving up ends only the wait: the method is not stopped in the debuggee.
        if (left.count() <= 0) {
            abandoned_[id] = {call.thread, callText(call)};
            return Status{Outcome::timeout, what + ": the method has not returned within " +
                                                std::to_string(limit.count()) +
                                                " ms; it runs on in its thread and its result will be dropped"};
        }
        dremwire::Packet p;
        // Waits in short slices so that interrupt_ is asked at least about every 50 ms: with 120
        // ms left the waits are 50, 50 and 20.
        Status s = c.readPacket(p, std::min(left, std::chrono::milliseconds(50)));
        if (s.outcome == Outcome::timeout) continue;
        if (!s) {
            c.close();
            if (s.outcome == Outcome::closed)
                return Status{Outcome::closed, what + ": the connection was closed by the target"};
            return s.within(what);
        }
        if (p.isReply()) {
            if (p.id != id) {
                // Another reply can only be the late one of a call given up on.
                if (auto it = abandoned_.find(p.id); it != abandoned_.end()) {
                    // The method has returned at last. Its result is dropped and just the thread
                    // is noted for lateReturns().
                    returned_.push_back(it->second.thread);
                    abandoned_.erase(it);
                }
                continue;
            }
            reply = std::move(p);
            break;
        }
        // An event and no reply: it is handed on at once, and the wait goes on.
        if (invokeEvents_) invokeEvents_(p);
    }
    // An error code means the target did not carry out the command. An exception thrown by the
    // method is no error here; it comes inside the result.
    if (reply.errorCode != 0)
        return Status{Outcome::errorReply, what + ": the target answered " + dremclient::explainError(reply.errorCode),
                      reply.errorCode};
    auto result = dremclient::decodeInvokeReply(reply.data, sizes());
    if (!result) return result.status().within(what);
    return result;
}

std::vector<std::uint64_t> Target::lateReturns() {
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
        dremwire::Packet reply;
        // The zero wait makes this a poll: it picks up a reply that is already there and leaves
        // the other calls pending.
        if (session_.connection().waitReply(it->first, reply, std::chrono::milliseconds(0)).ok()) {
            returned_.push_back(it->second.thread);
            // erase() returns the next entry, so this branch must not advance the iterator again.
            it = abandoned_.erase(it);
        } else {
            ++it;
        }
    }
    // Hands over the threads found here and those noted by invoke(), and empties the list, so each
    // return is reported once.
    return std::exchange(returned_, {});
}

std::string Target::callText(const dremclient::Invocation& call) {
    // A failed look-up gives "?" in the text, so the message can still be built.
    std::string name = className(call.type).valueOr("?");
    auto m = method(call.type, call.method);
    // Gives "List.size()" for a method and "List.new()" for a constructor, whose name in the class
    // file is "<init>".
    return simpleName(name) + "." + (m ? (m->name == "<init>" ? std::string("new") : m->name) : std::string("?")) + "()";
}

std::string Target::pendingCall(std::uint64_t thread) const {
    for (const auto& [id, a] : abandoned_) {
        if (a.thread == thread) return a.what;
    }
    // Empty when no call given up on is still running in this thread.
    return "";
}

Expected<InvokeResult> Target::invokeStatic(std::uint64_t type, std::uint64_t thread, std::uint64_t method,
                                            const std::vector<Value>& arguments) {
    dremclient::Invocation call;
    call.command = proto::ClassType::InvokeMethod;
    call.thread = thread;
    call.type = type;
    call.method = method;
    call.arguments = arguments;
    // Only the chosen thread runs: the others stay where the user sees them.
    call.options = proto::invokeOptions::singleThreaded;
    return invoke(call);
}

Expected<InvokeResult> Target::invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type,
                                              std::uint64_t method, const std::vector<Value>& arguments) {
    // Without a limit of its own the call gets the session's timeout.
    return invokeInstance(object, thread, type, method, arguments, session_.timeout());
}

Expected<InvokeResult> Target::newInstance(std::uint64_t type, std::uint64_t thread, std::uint64_t constructor,
                                           const std::vector<Value>& arguments) {
    dremclient::Invocation call;
    call.command = proto::ClassType::NewInstance;
    call.thread = thread;
    call.type = type;
    // A constructor is named by its method id, like any other method.
    call.method = constructor;
    call.arguments = arguments;
    // As with the other invocations, only the given thread is resumed.
    call.options = proto::invokeOptions::singleThreaded;
    return invoke(call);
}

Expected<InvokeResult> Target::invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type,
                                              std::uint64_t method, const std::vector<Value>& arguments,
                                              std::chrono::milliseconds limit) {
    dremclient::Invocation call;
    call.command = proto::ObjectReference::InvokeInstance;
    call.object = object;
    call.thread = thread;
    // The class that declares the method, which may be an ancestor of the object's own class.
    call.type = type;
    call.method = method;
    call.arguments = arguments;
    call.options = proto::invokeOptions::singleThreaded;
    // The limit can shorten the session's timeout but not extend it: 10000 ms with a timeout of
    // 5000 ms waits 5000.
    return invoke(call, std::min(limit, session_.timeout()));
}

}  // namespace dremdebug
