// Calls through the IP helper entry table, and the tables it hands out.
#pragma once

#include <utility>

#include "entry_points.h"

// An IP helper function's result, or ERROR_PROC_NOT_FOUND when the system
// lacks the function.
template <typename Fn, typename... Args>
DWORD callEntry(winapi::EntryPoint<Fn>& entry, Args&&... args) {
    Fn* fn = entry.get();
    return fn != nullptr ? static_cast<DWORD>(fn(std::forward<Args>(args)...))
                         : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
}

// A table from GetIfTable2 and its kind, released with FreeMibTable.
template <typename Table>
class MibTable {
public:
    MibTable() = default;
    ~MibTable() { reset(); }
    MibTable(const MibTable&) = delete;
    MibTable& operator=(const MibTable&) = delete;

    const Table* get() const { return table_; }
    Table** addressof() {
        reset();
        return &table_;
    }
    void reset() {
        if (table_ != nullptr) {
            DWORD error = GetLastError();
            if (auto* freeTable = winapi::ipHelper.FreeMibTable.get()) {
                freeTable(table_);
            }
            SetLastError(error);
            table_ = nullptr;
        }
    }

private:
    Table* table_ = nullptr;
};
