#include "base/store_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/engine_service.h"
#include "base/text_utils.h"

namespace Plexa {

StoreHandle::StoreHandle(DatabaseManager* store, uint32_t uid, Table table)
    : mStore(store), mHandle(db_lock(store, uid, table == kState)) {}

DatabaseManager* StoreOf(vexqorm::EngineServiceContext* ctx) {
    return static_cast<DatabaseManager*>(vexqorm::EngineService::GetUserData(ctx));
}

StoreHandle::StoreHandle(vexqorm::EngineServiceContext* ctx, uint32_t uid, Table table)
    : StoreHandle(StoreOf(ctx), uid, table) {}

StoreHandle::~StoreHandle() { db_unlock(mStore, mHandle); }

std::string StoreHandle::GetString(const std::string& key, const std::string& def) const {
    return db_query(mStore, mHandle, key, def);
}

int64_t StoreHandle::GetInt64(const std::string& key, int64_t def) const {
    std::string text = db_query(mStore, mHandle, key, "");
    if (text.empty()) {
        return def;
    }
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) {
        return def;
    }
    return value;
}

int StoreHandle::GetInt(const std::string& key, int def) const {
    int64_t value = GetInt64(key, def);
    if (value > INT32_MAX || value < INT32_MIN) {
        return def;
    }
    return static_cast<int>(value);
}

double StoreHandle::GetDouble(const std::string& key, double def) const {
    std::string text = db_query(mStore, mHandle, key, "");
    if (text.empty()) {
        return def;
    }
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    return end == text.c_str() ? def : value;
}

void StoreHandle::Set(const std::string& key, const std::string& value) {
    db_update(mStore, mHandle, key, value);
}

void StoreHandle::Set(const std::string& key, const char* value) {
    db_update(mStore, mHandle, key, value == nullptr ? "" : value);
}

void StoreHandle::Set(const std::string& key, int64_t value) {
    db_update(mStore, mHandle, key, longlongToString(value));
}

void StoreHandle::Set(const std::string& key, uint64_t value) {
    db_update(mStore, mHandle, key, std::to_string(value));
}

void StoreHandle::Set(const std::string& key, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%f", value);
    db_update(mStore, mHandle, key, buf);
}

void StoreHandle::Add(const std::string& key, int64_t delta) {
    db_counter_inc(mStore, mHandle, key, delta);
}

void StoreHandle::Reset() { db_reset(mStore, mHandle); }

void AddCounter(vexqorm::EngineServiceContext* ctx, uint32_t uid, const std::string& key,
                int64_t delta) {
    StoreHandle(ctx, uid, StoreHandle::kCounters).Add(key, delta);
}

}  // namespace Plexa
