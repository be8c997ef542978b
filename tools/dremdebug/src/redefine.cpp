#include "dremdebug/redefine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "dremdebug/format.h"

namespace dremdebug {
namespace fs = std::filesystem;
namespace {

std::vector<std::uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a: a file is told changed by what it holds, not by its time, which
// a build may touch without a change.
std::uint64_t hashOf(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Each class file under the folder, with the signature of its class:
// "demo/Shop$1.class" holds "Ldemo/Shop$1;".
template <typename Visit>
void eachClassFile(const std::string& folder, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".class") continue;
        std::string rel = fs::relative(it->path(), folder, ec).generic_string();
        if (ec || rel.size() <= 6) continue;
        visit(it->path(), "L" + rel.substr(0, rel.size() - 6) + ";");
    }
}

}  // namespace

Status Redefiner::snapshot(std::vector<std::string> folders) {
    if (folders.empty()) {
        auto paths = target_.client().classPaths();
        if (!paths) return paths.status();
        for (const std::string& p : paths->classPath) {
            fs::path full = fs::path(p).is_absolute() ? fs::path(p) : fs::path(paths->baseDirectory) / p;
            folders.push_back(full.string());
        }
    }
    folders_.clear();
    files_.clear();
    for (const std::string& f : folders) {
        std::error_code ec;
        // Archives are left as they are: a build that changes one rewrites it whole.
        if (!fs::is_directory(f, ec)) continue;
        folders_.push_back(f);
        eachClassFile(f, [&](const fs::path& p, const std::string&) {
            auto bytes = readFile(p);
            files_[p.string()] = {hashOf(bytes), bytes.size()};
        });
    }
    return {};
}

Expected<Redefinition> Redefiner::redefine(const std::function<void(std::size_t, std::size_t)>& progress) {
    struct Changed {
        std::string path;
        std::string signature;
        std::vector<std::uint8_t> bytes;
        std::vector<ClassInfo> loaded;
    };
    std::vector<Changed> changed;
    std::set<std::string> seen;
    for (const std::string& folder : folders_) {
        eachClassFile(folder, [&](const fs::path& p, const std::string& signature) {
            // The first folder of the class path that holds a class is the one it loads from.
            if (!seen.insert(signature).second) return;
            auto bytes = readFile(p);
            auto it = files_.find(p.string());
            if (it != files_.end() && it->second.hash == hashOf(bytes) && it->second.size == bytes.size()) return;
            changed.push_back({p.string(), signature, std::move(bytes), {}});
        });
    }
    Redefinition out;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> all;
    for (Changed& c : changed) {
        auto loaded = target_.client().classesBySignature(c.signature);
        if (!loaded) return loaded.status();
        c.loaded = std::move(*loaded);
        if (c.loaded.empty()) {
            out.notLoaded.push_back(typeName(c.signature));
            files_[c.path] = {hashOf(c.bytes), c.bytes.size()};
        }
        for (const ClassInfo& k : c.loaded) all.emplace_back(k.id, c.bytes);
    }
    std::vector<std::uint64_t> replaced;
    auto accepted = [&](const Changed& c) {
        out.replaced.push_back(typeName(c.signature));
        files_[c.path] = {hashOf(c.bytes), c.bytes.size()};
        for (const ClassInfo& k : c.loaded) replaced.push_back(k.id);
    };
    if (!all.empty()) {
        if (progress) progress(0, all.size());
        Status together = target_.client().redefineClasses(all);
        if (together.lost()) return together;
        if (together) {
            for (const Changed& c : changed)
                if (!c.loaded.empty()) accepted(c);
        } else {
            // Together they were refused: each alone tells which the VM takes.
            std::size_t sent = 0;
            for (const Changed& c : changed) {
                if (c.loaded.empty()) continue;
                std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> one;
                for (const ClassInfo& k : c.loaded) one.emplace_back(k.id, c.bytes);
                Status s = target_.client().redefineClasses(one);
                if (s.lost()) return s;
                if (s)
                    accepted(c);
                else
                    out.refused.emplace_back(typeName(c.signature), s.message);
                if (progress) progress(sent += one.size(), all.size());
            }
        }
        if (progress) progress(all.size(), all.size());
    }
    if (replaced.empty()) return out;
    for (std::uint64_t type : replaced) {
        target_.forget(type);
        if (std::find(redefined_.begin(), redefined_.end(), type) == redefined_.end()) redefined_.push_back(type);
    }
    inspector_.invalidate();
    // The VM drops the breakpoints set in a class it redefines.
    breakpoints_.redefined(replaced);
    auto threads = target_.client().allThreads();
    if (!threads) return threads.status();
    for (std::uint64_t t : *threads) {
        // Only a suspended thread's frames can be read; a running one tells nothing.
        auto frames = target_.client().frames(t, 0, -1);
        if (!frames) {
            if (frames.status().lost()) return frames.status();
            continue;
        }
        for (std::size_t d = 0; d < frames->size(); ++d) {
            auto old = obsolete((*frames)[d].location);
            if (!old) return old.status();
            if (*old) out.obsolete.emplace_back(t, static_cast<std::int32_t>(d));
        }
    }
    return out;
}

Expected<bool> Redefiner::obsolete(const Location& at) {
    if (std::find(redefined_.begin(), redefined_.end(), at.classId) == redefined_.end()) return false;
    auto old = target_.client().isObsolete(at.classId, at.methodId);
    // The agent knows a method by its class's methods: one replaced is not
    // among them any more, which is what obsolete means.
    if (!old && old.status().isError(dremproto::Error::INVALID_METHODID)) return true;
    return old;
}

}  // namespace dremdebug
