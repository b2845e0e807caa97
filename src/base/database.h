#pragma once

// Per-connection statistics store: per uid a state table (facts) and a counter table.
// Components use the db_* functions in the order lock, queries and updates, unlock. A handle
// holds its map's lock; take a state handle before a counter handle, never the other way.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "osal/osal.h"

namespace Plexa {

class DataDiction {
public:
    DataDiction();
    virtual ~DataDiction();

    void SetStringData(const std::string& key, const std::string& value);
    std::string GetStringData(const std::string& key, const std::string& def) const;
    void SetIntData(const std::string& key, int value);
    void SetInt64Data(const std::string& key, int64_t value);
    void SetDoubleData(const std::string& key, double value);
    void SetPointerData(const std::string& key, const void* value);
    void SetBoolData(const std::string& key, bool value);
    int GetIntData(const std::string& key, int def) const;
    int64_t GetInt64Data(const std::string& key, int64_t def) const;
    double GetDoubleData(const std::string& key, double def) const;
    void* GetPointerData(const std::string& key, void* def) const;
    // True unless the text is exactly "false".
    bool GetBoolData(const std::string& key, bool def) const;

    // {"k1":"v1","k2":"v2"} in key order, nothing escaped.
    std::string ToString() const;
    // Keys in key order joined by "|".
    std::string GetAllKeys() const;
    // Every value becomes "0".
    void Reset();
    // Removes every key.
    void Clear();

    // The stored text, or null; valid until the next write.
    const std::string* Find(std::string_view key) const;
    // Reuses the stored string's capacity when the key exists.
    void Set(std::string_view key, std::string_view value);

private:
    // Transparent comparison: look-ups by literal or view build no key string.
    std::map<std::string, std::string, std::less<>> mData;
};

class DatabaseManager {
public:
    DatabaseManager();
    virtual ~DatabaseManager();
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // Existing tables keep their contents.
    void CreateTablesFor(uint32_t uid);
    void DestroyTablesFor(uint32_t uid);
    // A handle holding the chosen map's lock, or null (lock released) for a uid without tables.
    // The lock outlives the call and which one it is depends on the argument: the analysis
    // cannot follow a lock carried in an opaque handle, so these three are not checked.
    void* LockTable(uint32_t uid, bool state) VEX_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockTable(void* handle) VEX_NO_THREAD_SAFETY_ANALYSIS;
    std::string Query(void* handle, std::string_view key, std::string_view def);
    // The stored text, or null; valid while the handle is held and until the next write.
    const std::string* Find(void* handle, std::string_view key);
    void Update(void* handle, std::string_view key, std::string_view value);
    // Adds delta to the key's decimal value (absent or non-numeric counts as 0), saturating.
    void Add(void* handle, std::string_view key, int64_t delta);
    // Counter table: every value "0". State table: emptied.
    void Reset(void* handle);

private:
    // A uid's table is its own handle, so locking allocates nothing. A table deleted while
    // its thread still holds it (the locks are recursive) is retired: it reads as absent and
    // is freed by the last unlock.
    struct Table {
        explicit Table(bool counters) : counters(counters) {}
        DataDiction data;
        const bool counters;
        int holders = 0;
        bool retired = false;
    };
    typedef std::map<uint32_t, std::unique_ptr<Table>> TableMap;
    static DataDiction* Live(void* handle);

    TableMap mStateTables VEX_GUARDED_BY(mStateLock);
    TableMap mCounterTables VEX_GUARDED_BY(mCounterLock);
    std::vector<std::unique_ptr<Table>> mRetiredState VEX_GUARDED_BY(mStateLock);
    std::vector<std::unique_ptr<Table>> mRetiredCounters VEX_GUARDED_BY(mCounterLock);
    osal::recursive_mutex mStateLock;
    osal::recursive_mutex mCounterLock;
};

}  // namespace Plexa

// A null store or handle makes every call a no-op (queries give the default).
void db_create(Plexa::DatabaseManager* store, uint32_t uid);
void db_delete(Plexa::DatabaseManager* store, uint32_t uid);
void* db_lock(Plexa::DatabaseManager* store, uint32_t uid, bool state);
void db_unlock(Plexa::DatabaseManager* store, void* handle);
std::string db_query(Plexa::DatabaseManager* store, void* handle, const std::string& key,
                     const std::string& def);
void db_update(Plexa::DatabaseManager* store, void* handle, const std::string& key,
               const std::string& value);
// Adds delta to the key's decimal value (absent or non-numeric counts as 0); the sum saturates
// at the int64 limits.
void db_counter_inc(Plexa::DatabaseManager* store, void* handle, const std::string& key,
                    int64_t delta);
void db_reset(Plexa::DatabaseManager* store, void* handle);
