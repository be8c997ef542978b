#include "dremdebug/redefine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "dremdebug/format.h"

namespace dremdebug {
namespace proto = dremproto;
namespace fs = std::filesystem;

namespace {

// What the virtual machine's refusal means for the one who changed the class.
std::string refusal(const Status& s) {
    struct Meaning {
        proto::Error error;
        const char* text;
    };
    static constexpr Meaning kMeanings[] = {
        {proto::Error::ADD_METHOD_NOT_IMPLEMENTED, "a method was added (the VM replaces method bodies only)"},
        {proto::Error::DELETE_METHOD_NOT_IMPLEMENTED, "a method was removed (the VM replaces method bodies only)"},
        {proto::Error::SCHEMA_CHANGE_NOT_IMPLEMENTED, "fields were added, removed or changed"},
        {proto::Error::HIERARCHY_CHANGE_NOT_IMPLEMENTED, "its superclass or interfaces changed"},
        {proto::Error::CLASS_MODIFIERS_CHANGE_NOT_IMPLEMENTED, "the class's modifiers changed"},
        {proto::Error::METHOD_MODIFIERS_CHANGE_NOT_IMPLEMENTED, "a method's modifiers changed"},
        {proto::Error::CLASS_ATTRIBUTE_CHANGE_NOT_IMPLEMENTED, "the class's attributes changed"},
        {proto::Error::NAMES_DONT_MATCH, "the class file holds another class"},
        {proto::Error::INVALID_CLASS_FORMAT, "the class file is malformed"},
        {proto::Error::FAILS_VERIFICATION, "the new class fails verification"},
        {proto::Error::UNSUPPORTED_VERSION, "the class file's version is not supported"},
    };
    for (const Meaning& m : kMeanings) {
        if (s.isError(m.error)) return m.text;
    }
    return s.message;
}

// "demo/Nest$1.class" under a folder -> "demo.Nest$1".
std::string classOfFile(const fs::path& relative) {
    std::string name = relative.generic_string();
    name.resize(name.size() - 6);
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

}  // namespace

Expected<Redefined> redefineChanged(Target& target, fs::file_time_type since, const std::vector<std::string>& only) {
    auto paths = target.client().classPaths();
    if (!paths) return paths.status();
    Redefined out;
    std::vector<std::string> seen;
    for (const std::string& entry : paths->classPath) {
        fs::path folder = fs::path(entry).is_absolute() ? fs::path(entry) : fs::path(paths->baseDirectory) / entry;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;  // a jar is not looked into
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->path().extension() != ".class") continue;
            std::string name = classOfFile(fs::relative(it->path(), folder, ec));
            bool named = std::find(only.begin(), only.end(), name) != only.end();
            if (!only.empty() ? !named : it->last_write_time(ec) <= since) continue;
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;  // the first on the path wins
            seen.push_back(name);
            auto loaded = target.classesNamed(name);
            if (!loaded) return loaded.status();
            if (loaded->empty()) continue;  // loaded later, it is loaded as it is now
            std::ifstream in(it->path(), std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Status s = target.client().redefineClasses({{loaded->front().id, bytes}});
            if (s.lost()) return s;
            if (!s) {
                out.refused.emplace_back(name, refusal(s));
                continue;
            }
            target.forget(loaded->front().id);
            out.replaced.push_back(name);
        }
    }
    for (const std::string& name : only) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end())
            out.refused.emplace_back(name, "no class file of it in the class path's folders");
    }
    return out;
}

}  // namespace dremdebug
