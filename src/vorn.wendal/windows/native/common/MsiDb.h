/*
 * Declares owners for an installer database, a query view and a fetched record. Their Handle
 * members close the MSI handles on destruction and rule out copying.
 */
#pragma once

#include <optional>

#include "MsiUtils.h"
#include "tstrings.h"

namespace msi {

class Database;

class DatabaseRecord {
public:
    // Takes ownership of h, so the caller must not close it.
    explicit DatabaseRecord(MSIHANDLE h) : handle_(h) {}
    unsigned getFieldCount() const;
    MSIHANDLE get() const { return handle_.get(); }

private:
    Handle handle_;
};

class DatabaseView {
public:
    DatabaseView(const Database& db, const tstring& query);

    // Empty when the query has no more records.
    std::optional<DatabaseRecord> tryFetch();
    DatabaseRecord fetch();

private:
    tstring query_;
    // Held by reference: the database must outlive a view that uses it.
    const Database& db_;
    Handle handle_;
};

class Database {
public:
    explicit Database(const tstring& path); // read-only
    tstring getProperty(const tstring& name) const;

    const tstring& path() const { return path_; }
    MSIHANDLE get() const { return handle_.get(); }

private:
    tstring path_;
    Handle handle_;
};

} // namespace msi
