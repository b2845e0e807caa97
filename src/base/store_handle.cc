/*
 * Turns typed reads and writes on one uid's table into text lookups and updates in a
 * DatabaseManager. The constructor gets its handle from db_lock and the destructor hands it to
 * db_unlock, so the calls made in between share one lock hold. Numeric getters parse the stored
 * text and fall back to the caller's default, while the typed setters format their value and end
 * in the string_view Set. Add passes its delta to the store instead of reading and writing back
 * here.
 */
#include "base/store_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/engine_service.h"
#include "base/text_utils.h"

namespace Plexa {

StoreHandle::StoreHandle(DatabaseManager* store, uint32_t uid, Table table)
    : mStore(store), mHandle(db_lock(store, uid, table == kState)) {}

// The context keeps the store as an untyped pointer, so the cast holds only if a DatabaseManager
// was what SetUserData received.
DatabaseManager* StoreOf(vexqorm::EngineServiceContext* ctx) {
    return static_cast<DatabaseManager*>(vexqorm::EngineService::GetUserData(ctx));
}

StoreHandle::StoreHandle(vexqorm::EngineServiceContext* ctx, uint32_t uid, Table table)
    : StoreHandle(StoreOf(ctx), uid, table) {}

StoreHandle::~StoreHandle() { db_unlock(mStore, mHandle); }

// Reads and writes go to the store directly with views: a literal key costs no string.
std::string StoreHandle::GetString(std::string_view key, std::string_view def) const {
    if (mStore == nullptr || mHandle == nullptr) {
        return std::string(def);
    }
    return mStore->Query(mHandle, key, def);
}

int64_t StoreHandle::GetInt64(std::string_view key, int64_t def) const {
    // Find gives a pointer to the stored text, not a copy; it is parsed while this handle still
    // holds the lock.
    const std::string* text =
        mStore == nullptr || mHandle == nullptr ? nullptr : mStore->Find(mHandle, key);
    if (text == nullptr || text->empty()) {
        return def;
    }
    // strtoll reports overflow through errno and leaves it alone on success, so an old ERANGE
    // would turn a good value into def.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text->c_str(), &end, 10);
    // With no digits end stays at the start, so "abc" gives def; "12abc" gives 12.
    if (end == text->c_str() || errno == ERANGE) {
        return def;
    }
    return value;
}

int StoreHandle::GetInt(std::string_view key, int def) const {
    int64_t value = GetInt64(key, def);
    // A stored 3000000000 gives def instead of wrapping to a negative int.
    if (value > INT32_MAX || value < INT32_MIN) {
        return def;
    }
    return static_cast<int>(value);
}

double StoreHandle::GetDouble(std::string_view key, double def) const {
    const std::string* text =
        mStore == nullptr || mHandle == nullptr ? nullptr : mStore->Find(mHandle, key);
    if (text == nullptr || text->empty()) {
        return def;
    }
    char* end = nullptr;
    double value = strtod(text->c_str(), &end);
    return end == text->c_str() ? def : value;
}

void StoreHandle::Set(std::string_view key, std::string_view value) {
    if (mStore != nullptr && mHandle != nullptr) {
        mStore->Update(mHandle, key, value);
    }
}

void StoreHandle::Set(std::string_view key, const char* value) {
    // Null is stored as empty text, which the numeric getters read as their default.
    Set(key, std::string_view(value == nullptr ? "" : value));
}

void StoreHandle::Set(std::string_view key, int64_t value) {
    Set(key, DecimalText(static_cast<long long>(value)).view());
}

void StoreHandle::Set(std::string_view key, uint64_t value) {
    Set(key, DecimalText(static_cast<unsigned long long>(value)).view());
}

void StoreHandle::Set(std::string_view key, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%f", value);
    Set(key, std::string_view(buf));
}

void StoreHandle::Add(std::string_view key, int64_t delta) {
    if (mStore != nullptr && mHandle != nullptr) {
        mStore->Add(mHandle, key, delta);
    }
}

void StoreHandle::Reset() { db_reset(mStore, mHandle); }

void AddCounter(vexqorm::EngineServiceContext* ctx, uint32_t uid, std::string_view key,
                int64_t delta) {
    // The temporary handle lives to the end of this statement, so the lock covers the Add and is
    // released right after it.
    StoreHandle(ctx, uid, StoreHandle::kCounters).Add(key, delta);
}

}  // namespace Plexa
