#include "lineTables.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "SDE.h"
#include "util.h"
#include "util_info.h"

struct LineTable {
    std::atomic<jint> uses{1};  // the cache's own, and one per holder
    std::vector<LineEntry> entries;
};

namespace {

// Bounded: a long session steps through many methods, and most are passed
// once.
constexpr size_t kMaxTables = 256;

struct Cache {
    std::mutex lock;  // never held across a call into the virtual machine
    std::unordered_map<jmethodID, LineTable*> tables;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: agent threads may outlive static destructors
    return *c;
}

LineTable* readTable(jclass clazz, jmethodID method) {
    if (isMethodObsolete(method) || isMethodNative(method)) return nullptr;
    jint count = 0;
    jvmtiLineNumberEntry* raw = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetLineNumberTable)(jvmti(), method, &count, &raw) != JVMTI_ERROR_NONE) {
        return nullptr;
    }
    JvmtiPtr<jvmtiLineNumberEntry> owned(raw);
    if (count <= 0) return nullptr;
    std::vector<SdeLineEntry> lines(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) lines[static_cast<size_t>(i)] = SdeLineEntry{raw[i].start_location, raw[i].line_number};
    // The virtual machine gives the entries in no promised order.
    std::stable_sort(lines.begin(), lines.end(), [](const SdeLineEntry& a, const SdeLineEntry& b) { return a.start < b.start; });
    SDE_convertLineTable(clazz, &count, lines.data());
    auto* table = new LineTable();
    table->entries.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) table->entries.push_back(LineEntry{lines[static_cast<size_t>(i)].start, lines[static_cast<size_t>(i)].line});
    return table;
}

}  // namespace

const LineTable* lineTables_acquire(jclass clazz, jmethodID method) {
    {
        std::lock_guard guard(cache().lock);
        auto found = cache().tables.find(method);
        if (found != cache().tables.end()) {
            found->second->uses.fetch_add(1);
            return found->second;
        }
    }
    LineTable* table = readTable(clazz, method);
    if (table == nullptr) return nullptr;
    table->uses.fetch_add(1);  // the caller's
    std::lock_guard guard(cache().lock);
    if (cache().tables.size() >= kMaxTables) {
        for (auto& [m, t] : cache().tables) lineTables_release(t);
        cache().tables.clear();
    }
    auto [at, inserted] = cache().tables.emplace(method, table);
    if (!inserted) {
        // Another thread read it meanwhile: the cache keeps the first.
        lineTables_release(table);  // the cache's reference of this copy
        return table;               // the caller's
    }
    return table;
}

void lineTables_release(const LineTable* table) {
    if (table == nullptr) return;
    auto* t = const_cast<LineTable*>(table);
    if (t->uses.fetch_sub(1) == 1) delete t;
}

jint lineTables_lineAt(const LineTable* table, jlocation location) {
    if (table == nullptr || location == -1 || table->entries.empty()) return -1;
    auto after = std::upper_bound(table->entries.begin(), table->entries.end(), location,
                                  [](jlocation l, const LineEntry& e) { return l < e.start; });
    // Before the first entry's start: the first line, as a frame at its
    // method's first instruction has it.
    return after == table->entries.begin() ? table->entries.front().line : std::prev(after)->line;
}

void lineTables_forgetAll() {
    std::lock_guard guard(cache().lock);
    for (auto& [m, t] : cache().tables) lineTables_release(t);
    cache().tables.clear();
}
