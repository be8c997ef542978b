/*
 * Reads an installer database through the MSI API. A database opens read-only, a view runs a query
 * on it, and fetching yields records that own their handles. A property lookup goes through these
 * three steps and reads the first field of the first record. Failed MSI calls become exceptions
 * that carry the status code.
 */
#include "MsiDb.h"

#include "ErrorHandling.h"

namespace msi {

namespace {
std::string utf8(const tstring& s) { return tstrings::toUtf8(s); }
}

Database::Database(const tstring& path) : path_(path) {
    MSIHANDLE h = 0;
    const UINT status = MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &h);
    if (status != ERROR_SUCCESS) {
        WD_THROW(Error("MsiOpenDatabase(" + utf8(path) + ", MSIDBOPEN_READONLY) failed", status));
    }
    handle_ = Handle(h);
}

// A property without a row raises NoMoreItemsError from fetch(), so a missing property differs
// from an empty value.
tstring Database::getProperty(const tstring& name) const {
    const tstring query = L"SELECT Value FROM Property WHERE Property = '" + name + L"'";
    DatabaseView view(*this, query);
    const DatabaseRecord record = view.fetch();
    if (record.getFieldCount() != 1) {
        WD_THROW(Error("record.getFieldCount(" + utf8(path_) + ", " + utf8(query) + ") returned unexpected value", 0));
    }
    return msi::getProperty(MsiRecordGetStringW, "MsiRecordGetString", record.get(), 1);
}

DatabaseView::DatabaseView(const Database& db, const tstring& query) : query_(query), db_(db) {
    MSIHANDLE h = 0;
    UINT status = MsiDatabaseOpenViewW(db.get(), query.c_str(), &h);
    if (status != ERROR_SUCCESS) {
        WD_THROW(Error("MsiDatabaseOpenView(" + utf8(query) + ") failed", status));
    }
    // Owning the view from here on closes it on the error path too; handle_ is set after the query
    // has run.
    Handle view(h);
    status = MsiViewExecute(view.get(), 0);
    if (status != ERROR_SUCCESS) {
        view = Handle();
        WD_THROW(Error("MsiViewExecute(" + utf8(query) + ") failed", status));
    }
    handle_ = std::move(view);
}

// Separates the normal end of the results from a failure: the end gives an empty optional, any
// other error status throws.
std::optional<DatabaseRecord> DatabaseView::tryFetch() {
    MSIHANDLE h = 0;
    const UINT status = MsiViewFetch(handle_.get(), &h);
    if (status == ERROR_SUCCESS) {
        return DatabaseRecord(h);
    }
    if (status == ERROR_NO_MORE_ITEMS) {
        return std::nullopt;
    }
    WD_THROW(Error("MsiViewFetch(" + utf8(query_) + ") failed", status));
}

// For callers that require a record: the end of the results is an error here.
DatabaseRecord DatabaseView::fetch() {
    std::optional<DatabaseRecord> record = tryFetch();
    if (!record) {
        WD_THROW(NoMoreItemsError("No more items in [" + utf8(query_) + "] query"));
    }
    return std::move(*record);
}

unsigned DatabaseRecord::getFieldCount() const {
    const UINT n = MsiRecordGetFieldCount(handle_.get());
    // The signed cast rejects zero and also counts with the top bit set: 0xFFFFFFFF becomes -1.
    if (static_cast<int>(n) <= 0) {
        WD_THROW(Error("MsiRecordGetFieldCount() failed", ERROR_FUNCTION_FAILED));
    }
    return n;
}

} // namespace msi
