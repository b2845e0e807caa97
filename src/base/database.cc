/*
 * Keeps values as text and converts them on the way in and out. The db_* functions check for null
 * and pass on to DatabaseManager. LockTable returns a table's address as an opaque handle with the
 * mutex of its kind held; queries and updates through that handle take no lock themselves, so they
 * rely on the caller still holding it. One mutex serves a whole kind, so a held handle stalls
 * other threads on every uid of that kind. Live stands between handle and contents: a table
 * destroyed while held ignores writes and gives defaults until its last unlock frees it.
 */
#include "base/database.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/text_utils.h"

namespace Plexa {

namespace {

// Gives def for an absent key only: text that is present but not numeric gives 0, because a failed
// stream extraction stores zero. An integer read stops at the first character that does not fit,
// so "12abc" gives 12.
template <typename T>
T ExtractOr(const std::map<std::string, std::string, std::less<>>& data, const std::string& key,
            T def) {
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
    // %f keeps six decimals, so 0.1234567 is stored as "0.123457" and reads back rounded.
    snprintf(buf, sizeof(buf), "%f", value);
    mData[key] = buf;
}

// Stores the address itself as a decimal number; GetPointerData reverses the casts. Nothing
// pointed to is copied or kept alive.
void DataDiction::SetPointerData(const std::string& key, const void* value) {
    mData[key] = std::string(
        DecimalText(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value))).view());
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
        // The keys stay, and "0" is text that the number getters read as zero and Add counts on
        // from.
        kv.second = "0";
    }
}

void DataDiction::Clear() { mData.clear(); }

const std::string* DataDiction::Find(std::string_view key) const {
    auto it = mData.find(key);
    return it == mData.end() ? nullptr : &it->second;
}

void DataDiction::Set(std::string_view key, std::string_view value) {
    auto it = mData.find(key);
    if (it == mData.end()) {
        mData.emplace(std::string(key), std::string(value));
    } else {
        it->second.assign(value.data(), value.size());
    }
}

DatabaseManager::DatabaseManager() = default;

DatabaseManager::~DatabaseManager() {
    {
        // The two locks are taken one after the other, each in its own scope, never nested.
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        mStateTables.clear();
    }
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    mCounterTables.clear();
}

// The state lock is released before the counter lock is taken. A caller that already holds a
// counter handle would still take the locks in the forbidden order.
void DatabaseManager::CreateTablesFor(uint32_t uid) {
    {
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        if (mStateTables.find(uid) == mStateTables.end()) {
            mStateTables[uid] = std::make_unique<Table>(false);
        }
    }
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    if (mCounterTables.find(uid) == mCounterTables.end()) {
        mCounterTables[uid] = std::make_unique<Table>(true);
    }
}

namespace {

// Takes the uid's table out of the map; one still held by this thread moves to the retired
// list instead and only its contents go.
template <typename Map, typename Retired>
std::unique_ptr<typename Map::mapped_type::element_type> TakeTable(Map& tables, Retired& retired,
                                                                   uint32_t uid) {
    auto it = tables.find(uid);
    if (it == tables.end()) {
        return nullptr;
    }
    auto table = std::move(it->second);
    tables.erase(it);
    // The caller holds the map's lock, which keeps other threads out, so a holder counted here can
    // only be this thread, re-entering the recursive mutex.
    if (table->holders > 0) {
        table->retired = true;
        // The Table object must outlive its map entry, since UnlockTable still reads its fields
        // through the handle. A table created later for the same uid is a separate object that the
        // old handle never reaches.
        table->data.Clear();
        retired.push_back(std::move(table));
    }
    // Null if the table was just moved to the retired list, so the caller then frees nothing.
    return table;
}

}  // namespace

void DatabaseManager::DestroyTablesFor(uint32_t uid) {
    // Tables are destroyed after their lock is released.
    std::unique_ptr<Table> state;
    {
        osal::lock_guard<osal::recursive_mutex> g(mStateLock);
        state = TakeTable(mStateTables, mRetiredState, uid);
    }
    // Frees the state table before the counter lock is requested.
    state.reset();

    // Declared before the guard: locals are destroyed in reverse order, so the guard unlocks first
    // and the table is freed after it.
    std::unique_ptr<Table> counter;
    osal::lock_guard<osal::recursive_mutex> g(mCounterLock);
    counter = TakeTable(mCounterTables, mRetiredCounters, uid);
}

void* DatabaseManager::LockTable(uint32_t uid, bool state) {
    osal::recursive_mutex* lock = state ? &mStateLock : &mCounterLock;
    TableMap& tables = state ? mStateTables : mCounterTables;
    // A found table goes back with the lock held, until UnlockTable; a miss leaves none held.
    lock->lock();
    auto it = tables.find(uid);
    if (it == tables.end()) {
        lock->unlock();
        return nullptr;
    }
    // Counts nested locks of the same table. Each successful LockTable needs its own UnlockTable,
    // for the mutex as well as for this count.
    ++it->second->holders;
    return it->second.get();
}

void DatabaseManager::UnlockTable(void* handle) {
    if (handle == nullptr) {
        return;
    }
    Table* table = static_cast<Table*>(handle);
    // Chosen while the table surely exists, as the steps below may give up its last owner.
    osal::recursive_mutex* lock = table->counters ? &mCounterLock : &mStateLock;
    // Declared before the unlock, so a retired table that loses its last holder is freed
    // after the lock is released.
    std::unique_ptr<Table> last;
    // With two nested locks and a destroy between them, holders goes from 2 to 1 at the first
    // unlock, which keeps the table, and to 0 at the second, which takes it off the retired list.
    // A table that is not retired stays in its map at 0.
    if (--table->holders == 0 && table->retired) {
        auto& retired = table->counters ? mRetiredCounters : mRetiredState;
        for (auto it = retired.begin(); it != retired.end(); ++it) {
            if (it->get() == table) {
                last = std::move(*it);
                retired.erase(it);
                break;
            }
        }
    }
    lock->unlock();
}

DataDiction* DatabaseManager::Live(void* handle) {
    Table* table = static_cast<Table*>(handle);
    return table == nullptr || table->retired ? nullptr : &table->data;
}

// Returns a copy, which stays usable after the unlock, unlike the pointer from Find.
std::string DatabaseManager::Query(void* handle, std::string_view key, std::string_view def) {
    const std::string* value = Find(handle, key);
    return value == nullptr ? std::string(def) : *value;
}

const std::string* DatabaseManager::Find(void* handle, std::string_view key) {
    DataDiction* table = Live(handle);
    return table == nullptr ? nullptr : table->Find(key);
}

void DatabaseManager::Update(void* handle, std::string_view key, std::string_view value) {
    DataDiction* table = Live(handle);
    if (table != nullptr) {
        table->Set(key, value);
    }
}

void DatabaseManager::Add(void* handle, std::string_view key, int64_t delta) {
    DataDiction* table = Live(handle);
    if (table == nullptr) {
        return;
    }
    const std::string* text = table->Find(key);
    // Takes the leading number, so "12abc" counts as 12, and strtoll itself stops at the limits
    // for longer digits.
    long long current = text == nullptr ? 0 : strtoll(text->c_str(), nullptr, 10);
    long long sum = 0;
    if (__builtin_add_overflow(current, static_cast<long long>(delta), &sum)) {
        // A sum overflows only when both operands have the same sign, so delta's sign tells which
        // limit was passed: INT64_MAX plus 1 stays INT64_MAX.
        sum = delta > 0 ? INT64_MAX : INT64_MIN;
    }
    table->Set(key, DecimalText(sum).view());
}

void DatabaseManager::Reset(void* handle) {
    DataDiction* table = Live(handle);
    if (table == nullptr) {
        return;
    }
    // Counters keep their keys, so a later query finds "0"; state facts vanish, so a later query
    // gives its default.
    if (static_cast<Table*>(handle)->counters) {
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

// Takes the null that db_lock gives for an unknown uid, so callers can pair the two without a
// check.
void db_unlock(Plexa::DatabaseManager* store, void* handle) {
    if (store != nullptr && handle != nullptr) {
        store->UnlockTable(handle);
    }
}

std::string db_query(Plexa::DatabaseManager* store, void* handle, const std::string& key,
                     const std::string& def) {
    if (store == nullptr || handle == nullptr) {
        return def;
    }
    return store->Query(handle, key, def);
}

void db_update(Plexa::DatabaseManager* store, void* handle, const std::string& key,
               const std::string& value) {
    if (store != nullptr && handle != nullptr) {
        store->Update(handle, key, value);
    }
}

// Works on whichever table the handle names; the kind is not checked.
void db_counter_inc(Plexa::DatabaseManager* store, void* handle, const std::string& key,
                    int64_t delta) {
    if (store != nullptr && handle != nullptr) {
        store->Add(handle, key, delta);
    }
}

void db_reset(Plexa::DatabaseManager* store, void* handle) {
    if (store != nullptr && handle != nullptr) {
        store->Reset(handle);
    }
}
