#pragma once

// The one typed way into the statistics store: holds a table's lock for its lifetime
// (db_lock in the constructor, db_unlock in the destructor) and converts values in one place.
// Take a state handle before a counter handle, never the other way round. A connection
// without a store, or a uid without tables, gives a handle whose reads return the default and
// whose writes do nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/database.h"

namespace vexqorm {
class EngineServiceContext;
}

namespace Plexa {

class StoreHandle {
public:
    enum Table { kCounters = 0, kState = 1 };

    StoreHandle(DatabaseManager* store, uint32_t uid, Table table);
    // The store of the connection whose context this is (EngineService::GetUserData).
    StoreHandle(vexqorm::EngineServiceContext* ctx, uint32_t uid, Table table);
    ~StoreHandle();
    StoreHandle(const StoreHandle&) = delete;
    StoreHandle& operator=(const StoreHandle&) = delete;

    bool valid() const { return mHandle != nullptr; }

    std::string GetString(std::string_view key, std::string_view def = "") const;
    // Absent or non-numeric text gives def.
    int64_t GetInt64(std::string_view key, int64_t def = 0) const;
    int GetInt(std::string_view key, int def = 0) const;
    double GetDouble(std::string_view key, double def = 0.0) const;

    void Set(std::string_view key, std::string_view value);
    void Set(std::string_view key, const char* value);
    void Set(std::string_view key, int64_t value);
    void Set(std::string_view key, int value) { Set(key, static_cast<int64_t>(value)); }
    void Set(std::string_view key, uint32_t value) { Set(key, static_cast<int64_t>(value)); }
    void Set(std::string_view key, uint64_t value);
    // "%f", as the store's double setter writes it.
    void Set(std::string_view key, double value);

    // Adds delta to a counter (absent counts as 0), saturating at the int64 limits.
    void Add(std::string_view key, int64_t delta);
    // Counter table: every value "0". State table: emptied.
    void Reset();

private:
    DatabaseManager* mStore;
    void* mHandle;
};

// The statistics store of the connection whose context this is, or null.
DatabaseManager* StoreOf(vexqorm::EngineServiceContext* ctx);

// One counter increment under its own lock.
void AddCounter(vexqorm::EngineServiceContext* ctx, uint32_t uid, std::string_view key,
                int64_t delta);

}  // namespace Plexa
