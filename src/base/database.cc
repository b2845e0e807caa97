#include "base/database.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/text_utils.h"

namespace Plexa {

namespace {

struct TableHandle {
    osal::recursive_mutex* lock;
    uint32_t uid;
};

template <typename T>
T ExtractOr(const std::map<std::string, std::string>& data, const std::string& key, T def) {
    auto it = data.find(key);
    if (it == data.end()) {
        return def;
    }
    std::istringstream in(it->second);
    T value = def;
    in >> value;
    return value;
}

}  // namespace

DataDiction::DataDiction() = default;
DataDiction::~DataDiction() = default;

void DataDiction::SetStringData(const std::string& key, const std::string& value) {
    mData[key] = value;
}

std::string DataDiction::GetStringData(const std::string& key, const std::string& def) const {
    auto it = mData.find(key);
    return it == mData.end() ? def : it->second;
}

void DataDiction::SetIntData(const std::string& key, int value) { mData[key] = intToString(value); }

void DataDiction::SetInt64Data(const std::string& key, int64_t value) {
    mData[key] = longlongToString(value);
}

void DataDiction::SetDoubleData(const std::string& key, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%f", value);
    mData[key] = buf;
}

void DataDiction::SetPointerData(const std::string& key, const void* value) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%llu",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    mData[key] = buf;
}

void DataDiction::SetBoolData(const std::string& key, bool value) {
    mData[key] = boolToString(value);
}

int DataDiction::GetIntData(const std::string& key, int def) const {
    return ExtractOr<int>(mData, key, def);
}

int64_t DataDiction::GetInt64Data(const std::string& key, int64_t def) const {
    return ExtractOr<int64_t>(mData, key, def);
}

double DataDiction::GetDoubleData(const std::string& key, double def) const {
    return ExtractOr<double>(mData, key, def);
}

void* DataDiction::GetPointerData(const std::string& key, void* def) const {
    unsigned long long raw = ExtractOr<unsigned long long>(
        mData, key, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(def)));
    return reinterpret_cast<void*>(static_cast<uintptr_t>(raw));
}

bool DataDiction::GetBoolData(const std::string& key, bool def) const {
    return GetStringData(key, boolToString(def)) != "false";
}

std::string DataDiction::ToString() const {
    std::string out = "{";
    bool first = true;
    for (const auto& kv : mData) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        out += kv.first;
        out += "\":\"";
        out += kv.second;
        out += '"';
    }
    out += '}';
    return out;
}

std::string DataDiction::GetAllKeys() const {
    std::string out;
    bool first = true;
    for (const auto& kv : mData) {
        if (!first) {
            out += '|';
        }
        first = false;
        out += kv.first;
    }
    return out;
}

void DataDiction::Reset() {
    for (auto& kv : mData) {
        kv.second = "0";
    }
}

void DataDiction::Clear() { mData.clear(); }

DatabaseManager::DatabaseManager() = default;

DatabaseManager::~DatabaseManager() {
    {
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        mStateTables.clear();
    }
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    mCounterTables.clear();
}

void DatabaseManager::CreateTablesFor(uint32_t uid) {
    {
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        if (mStateTables.find(uid) == mStateTables.end()) {
            mStateTables[uid] = std::make_unique<DataDiction>();
        }
    }
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    if (mCounterTables.find(uid) == mCounterTables.end()) {
        mCounterTables[uid] = std::make_unique<DataDiction>();
    }
}

void DatabaseManager::DestroyTablesFor(uint32_t uid) {
    // Tables are destroyed after their lock is released.
    std::unique_ptr<DataDiction> state;
    {
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        auto s = mStateTables.find(uid);
        if (s != mStateTables.end()) {
            state = std::move(s->second);
            mStateTables.erase(s);
        }
    }
    state.reset();

    std::unique_ptr<DataDiction> counter;
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    auto c = mCounterTables.find(uid);
    if (c != mCounterTables.end()) {
        counter = std::move(c->second);
        mCounterTables.erase(c);
    }
}

void* DatabaseManager::LockTable(uint32_t uid, bool state) {
    osal::recursive_mutex* lock = state ? &mStateLock : &mCounterLock;
    TableMap& tables = state ? mStateTables : mCounterTables;
    lock->lock();
    if (tables.find(uid) == tables.end()) {
        lock->unlock();
        return nullptr;
    }
    return new TableHandle{lock, uid};
}

void DatabaseManager::UnlockTable(void* handle) {
    if (handle == nullptr) {
        return;
    }
    TableHandle* h = static_cast<TableHandle*>(handle);
    h->lock->unlock();
    delete h;
}

DataDiction* DatabaseManager::FindTable(void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    TableHandle* h = static_cast<TableHandle*>(handle);
    TableMap& tables = h->lock == &mStateLock ? mStateTables : mCounterTables;
    auto it = tables.find(h->uid);
    return it == tables.end() ? nullptr : it->second.get();
}

std::string DatabaseManager::Query(void* handle, const std::string& key, const std::string& def) {
    DataDiction* table = FindTable(handle);
    return table == nullptr ? def : table->GetStringData(key, def);
}

void DatabaseManager::Update(void* handle, const std::string& key, const std::string& value) {
    DataDiction* table = FindTable(handle);
    if (table != nullptr) {
        table->SetStringData(key, value);
    }
}

void DatabaseManager::Reset(void* handle) {
    DataDiction* table = FindTable(handle);
    if (table == nullptr) {
        return;
    }
    if (static_cast<TableHandle*>(handle)->lock == &mCounterLock) {
        table->Reset();
    } else {
        table->Clear();
    }
}

}  // namespace Plexa

void db_create(Plexa::DatabaseManager* store, uint32_t uid) {
    if (store != nullptr) {
        store->CreateTablesFor(uid);
    }
}

void db_delete(Plexa::DatabaseManager* store, uint32_t uid) {
    if (store != nullptr) {
        store->DestroyTablesFor(uid);
    }
}

void* db_lock(Plexa::DatabaseManager* store, uint32_t uid, bool state) {
    return store == nullptr ? nullptr : store->LockTable(uid, state);
}

void db_unlock(Plexa::DatabaseManager* store, void* handle) {
    if (store != nullptr && handle != nullptr) {
        store->UnlockTable(handle);
    }
}

std::string db_query(Plexa::DatabaseManager* store, void* handle, std::string key,
                     std::string def) {
    if (store == nullptr || handle == nullptr) {
        return def;
    }
    return store->Query(handle, key, def);
}

void db_update(Plexa::DatabaseManager* store, void* handle, std::string key, std::string value) {
    if (store != nullptr && handle != nullptr) {
        store->Update(handle, key, value);
    }
}

void db_counter_inc(Plexa::DatabaseManager* store, void* handle, std::string key, int64_t delta) {
    if (store == nullptr || handle == nullptr) {
        return;
    }
    std::string text = store->Query(handle, key, "0");
    long long current = strtoll(text.c_str(), nullptr, 10);
    long long sum = 0;
    if (__builtin_add_overflow(current, static_cast<long long>(delta), &sum)) {
        sum = delta > 0 ? INT64_MAX : INT64_MIN;
    }
    store->Update(handle, key, longlongToString(sum));
}

void db_reset(Plexa::DatabaseManager* store, void* handle) {
    if (store != nullptr && handle != nullptr) {
        store->Reset(handle);
    }
}
