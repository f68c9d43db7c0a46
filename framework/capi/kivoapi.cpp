// The cluster API: one local cluster whose resource types hold 32-bit attributes that the host
// sets, registrations that hear of their changes, and a last-error record per thread.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "kivoapi.h"
#include "kivoapi_host.h"

namespace {

// Its address is the handle given to the caller. The other calls only look that address up in
// State::clusters, and nodeId is stored but not read back here.
struct Cluster {
  int nodeId = 0;
};

// One listener on one attribute of one type. Its address is the registration handle, and context
// goes back to the callback untouched.
struct Registration {
  std::string type;
  std::string attribute;
  int selector = 0;
  KivoObjCallback callback = nullptr;
  void* context = nullptr;
};

// A planned failure for one API call, used up by Injected. A positive times counts the failures
// left, while a negative one never runs down and lasts until the plan is removed or replaced.
struct Fault {
  uint32_t code = 0;
  int times = 0;
  int skip = 0;  // calls still let through before the failures begin
};

// Everything shared between threads, guarded by the one mutex. The two pointer sets own their
// objects and also serve as the handle check: a handle is valid exactly while its address is in
// the set, so it can be tested without being dereferenced.
struct State {
  std::mutex mutex;
  int initCount = 0;
  std::set<Cluster*> clusters;
  std::set<Registration*> registrations;
  std::map<std::string, std::map<std::string, int32_t>> types;
  std::map<std::string, Fault> faults;
};

// Never destroyed: an agent may still call in while the program's globals are torn down.
State& Global() {
  static State* state = new State;
  return *state;
}

// The calling thread's last error; the record handed out stays put until KivoFreeError.
struct LastError {
  KivoApiError record{1, 0, KIVOAPI_E_NONE, ""};
};
thread_local LastError t_lastError;

// Records the failure for this thread and returns status, so a caller can fail in one statement;
// those that return handles ignore the result and return nullptr. Successful calls do not clear
// the record, so it means something only after a failure. Callers pass string literals as the call
// name, which outlive the call.
int Fail(const char* call, int status, uint32_t code) {
  t_lastError.record = KivoApiError{1, status, code, call};
  return status;
}

// Takes one pending injected failure of the call; the caller holds the lock.
bool Injected(State& state, const char* call, uint32_t* code) {
  auto found = state.faults.find(call);
  if (found == state.faults.end() || found->second.times == 0) {
    return false;
  }
  // Skips are spent before failures. With times 2 and skip 1, the first call passes, the second
  // and third fail, and the third also erases the plan, so the fourth passes.
  if (found->second.skip > 0) {
    --found->second.skip;
    return false;
  }
  *code = found->second.code;
  // The test for a positive count keeps a negative one from being decremented, which is what makes
  // it unlimited.
  if (found->second.times > 0 && --found->second.times == 0) {
    state.faults.erase(found);
  }
  return true;
}

// One attribute record with one element holding one value, in a single block.
struct RecordBlock {
  // Must stay the first member: FreeRecord passes the record's address to free, which works only
  // while it is also the block's address.
  KivoAttrRecord record;
  KivoAttrElement element;
  KivoAttrElement* elements[2];
  int32_t* values[2];
  int32_t value;
  char name[1];  // the attribute's name follows, terminated
};

KivoAttrRecord* NewRecord(const std::string& attribute, int32_t value) {
  // name[1] already has room for the terminator, so only the characters are added. A five-letter
  // name needs six bytes: one in the struct and five after it.
  void* memory = std::malloc(sizeof(RecordBlock) + attribute.size());
  if (memory == nullptr) {
    return nullptr;
  }
  RecordBlock* block = static_cast<RecordBlock*>(memory);
  std::memcpy(block->name, attribute.c_str(), attribute.size() + 1);
  block->value = value;
  // The pointers lead back into this same block, so it must not be copied or moved bytewise. Both
  // pointer arrays end in a null entry.
  block->values[0] = &block->value;
  block->values[1] = nullptr;
  block->element.name = block->name;
  block->element.values = block->values;
  block->elements[0] = &block->element;
  block->elements[1] = nullptr;
  block->record.version = 1;
  block->record.elementCount = 1;
  block->record.elements = block->elements;
  return &block->record;  // the record is the block's first member
}

// One free releases the record, its element, value and name together. Null is accepted, which
// Notify relies on when it has no record to pass.
void FreeRecord(KivoAttrRecord* record) {
  std::free(record);
}

// Calls the registrations of one attribute whose selector holds the event; outside the lock, so a
// callback may call the library itself.
void Notify(const std::string& type, const std::string& attribute, int event, std::optional<int32_t> value) {
  // Copies, so that a callback which unregisters a listener, and so deletes its Registration, does
  // not pull the data from under the loop below.
  std::vector<Registration> listeners;
  std::vector<KivoRegistrationHandle> handles;
  {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The set is ordered by address, so listeners are not called in the order they registered.
    for (Registration* registration : state.registrations) {
      if (registration->type == type && registration->attribute == attribute && (registration->selector & event)) {
        listeners.push_back(*registration);
        handles.push_back(registration);
      }
    }
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    // Each callback gets its own record: it may keep reading it for the whole call.
    KivoAttrRecord* record = value ? NewRecord(attribute, *value) : nullptr;
    // The record is null when the notification carries no value or when its allocation failed, so
    // callbacks must allow for that.
    listeners[i].callback(handles[i], event, listeners[i].context, record);
    // The record is released here, so a callback must neither free it nor keep a pointer into it
    // after returning.
    FreeRecord(record);
  }
}

}  // namespace

extern "C" {

KIVOAPI_API int KivoApiInit(int flags, int reserved) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, "KivoApiInit", &code)) {
    return Fail("KivoApiInit", -1, code);
  }
  // Initialisation is counted: each successful call needs its own KivoApiExit before the count is
  // back at zero.
  ++state.initCount;
  return 0;
}

KIVOAPI_API int KivoApiExit(int reserved) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, "KivoApiExit", &code)) {
    return Fail("KivoApiExit", -1, code);
  }
  // Checked before the decrement so that the count never goes below zero. Reaching zero closes no
  // cluster and drops no registration.
  if (state.initCount == 0) {
    return Fail("KivoApiExit", -1, KIVOAPI_E_NOT_INITIALIZED);
  }
  --state.initCount;
  return 0;
}

KIVOAPI_API KivoClusterHandle KivoClusterOpenLocal(int nodeId, int flags) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, "KivoClusterOpenLocal", &code)) {
    Fail("KivoClusterOpenLocal", -1, code);
    return nullptr;
  }
  if (state.initCount == 0) {
    Fail("KivoClusterOpenLocal", -1, KIVOAPI_E_NOT_INITIALIZED);
    return nullptr;
  }
  Cluster* cluster = new (std::nothrow) Cluster{nodeId};
  if (cluster == nullptr) {
    Fail("KivoClusterOpenLocal", -1, KIVOAPI_E_NO_MEMORY);
    return nullptr;
  }
  state.clusters.insert(cluster);
  return cluster;
}

KIVOAPI_API int KivoClusterClose(KivoClusterHandle handle, int flags) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, "KivoClusterClose", &code)) {
    return Fail("KivoClusterClose", -1, code);
  }
  Cluster* cluster = static_cast<Cluster*>(handle);
  // Erasing doubles as validation: a null, unknown or already closed handle removes nothing and is
  // refused before the delete.
  if (state.clusters.erase(cluster) == 0) {
    return Fail("KivoClusterClose", -1, KIVOAPI_E_INVALID_HANDLE);
  }
  delete cluster;
  return 0;
}

KIVOAPI_API int KivoObjGetAttribute(KivoClusterHandle handle, int objectType, const char* objectName,
                                    const char* attributeName, int flags, KivoAttrRecord** record, int reserved) {
  const char* call = "KivoObjGetAttribute";
  int32_t value = 0;
  {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    uint32_t code = 0;
    if (Injected(state, call, &code)) {
      return Fail(call, -1, code);
    }
    // The handle is checked before the arguments, so a call wrong in both reports the invalid
    // handle.
    if (state.clusters.count(static_cast<Cluster*>(handle)) == 0) {
      return Fail(call, -1, KIVOAPI_E_INVALID_HANDLE);
    }
    if (objectType != KIVO_OBJ_RESOURCE_TYPE || objectName == nullptr || attributeName == nullptr ||
        record == nullptr) {
      return Fail(call, -1, KIVOAPI_E_INVALID_ARG);
    }
    auto type = state.types.find(objectName);
    if (type == state.types.end()) {
      return Fail(call, -1, KIVOAPI_E_NOT_FOUND);
    }
    auto attribute = type->second.find(attributeName);
    if (attribute == type->second.end()) {
      return Fail(call, -1, KIVOAPI_E_NOT_FOUND);
    }
    // The value is copied out so that the record can be allocated after the lock is released.
    value = attribute->second;
  }
  *record = NewRecord(attributeName, value);
  // On this failure the caller's pointer has been set to null, while the earlier failures leave it
  // untouched. On success the caller owns the block and returns it through KivoFreeAttr.
  if (*record == nullptr) {
    return Fail(call, -1, KIVOAPI_E_NO_MEMORY);
  }
  return 0;
}

// The lock covers only the look at the planned failures; the block belongs to the caller. An
// injected failure returns before the free, so the caller still holds the record.
KIVOAPI_API int KivoFreeAttr(KivoAttrRecord** record) {
  State& state = Global();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    uint32_t code = 0;
    if (Injected(state, "KivoFreeAttr", &code)) {
      return Fail("KivoFreeAttr", -1, code);
    }
  }
  if (record != nullptr) {
    FreeRecord(*record);
  }
  return 0;
}

KIVOAPI_API KivoRegistrationHandle KivoObjRegister(KivoClusterHandle handle, int objectType, const char* objectName,
                                                   const char* attributeName, int eventSelector,
                                                   KivoObjCallback callback, void* context) {
  const char* call = "KivoObjRegister";
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, call, &code)) {
    Fail(call, -1, code);
    return nullptr;
  }
  if (state.clusters.count(static_cast<Cluster*>(handle)) == 0) {
    Fail(call, -1, KIVOAPI_E_INVALID_HANDLE);
    return nullptr;
  }
  // A selector without any known event bit is refused, since such a registration could never be
  // called.
  if (objectType != KIVO_OBJ_RESOURCE_TYPE || objectName == nullptr || attributeName == nullptr ||
      callback == nullptr || (eventSelector & KIVO_EVENT_ALL) == 0) {
    Fail(call, -1, KIVOAPI_E_INVALID_ARG);
    return nullptr;
  }
  Registration* registration =
      new (std::nothrow) Registration{objectName, attributeName, eventSelector, callback, context};
  if (registration == nullptr) {
    Fail(call, -1, KIVOAPI_E_NO_MEMORY);
    return nullptr;
  }
  state.registrations.insert(registration);
  return registration;
}

KIVOAPI_API int KivoObjUnRegister(KivoRegistrationHandle handle, int flags) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint32_t code = 0;
  if (Injected(state, "KivoObjUnRegister", &code)) {
    return Fail("KivoObjUnRegister", -1, code);
  }
  Registration* registration = static_cast<Registration*>(handle);
  if (state.registrations.erase(registration) == 0) {
    return Fail("KivoObjUnRegister", -1, KIVOAPI_E_INVALID_HANDLE);
  }
  delete registration;
  return 0;
}

// Never null. It points at the thread's own storage, so a later failure on the same thread changes
// what an earlier returned pointer shows.
KIVOAPI_API KivoApiError* KivoApiGetLastError(void) {
  return &t_lastError.record;
}

// Releases no memory; it puts the calling thread's record back to its no-error state.
KIVOAPI_API void KivoFreeError(void) {
  t_lastError.record = KivoApiError{1, 0, KIVOAPI_E_NONE, ""};
}

}  // extern "C"

namespace kivoapi {

KIVOAPI_HOST_API void SetTypeAttribute(const std::string& type, const std::string& attribute, int32_t value) {
  int event = 0;
  {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& attributes = state.types[type];
    // Looked up before the assignment below, because operator[] would create the entry and a new
    // attribute could no longer be told from an existing one.
    auto found = attributes.find(attribute);
    if (found == attributes.end()) {
      event = KIVO_EVENT_ATTR_ADDED | KIVO_EVENT_ATTR_CHANGED;
    } else if (found->second != value) {
      event = KIVO_EVENT_ATTR_CHANGED;
    }
    attributes[attribute] = value;
  }
  // Done after the lock is released, since Notify takes the same non-recursive mutex. Setting an
  // equal value leaves event at 0 and calls nobody.
  if (event & KIVO_EVENT_ATTR_ADDED) {
    Notify(type, attribute, KIVO_EVENT_ATTR_ADDED, value);
  } else if (event != 0) {
    Notify(type, attribute, KIVO_EVENT_ATTR_CHANGED, value);
  }
}

KIVOAPI_HOST_API std::optional<int32_t> TypeAttribute(const std::string& type, const std::string& attribute) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.types.find(type);
  if (found == state.types.end()) {
    return std::nullopt;
  }
  auto value = found->second.find(attribute);
  if (value == found->second.end()) {
    return std::nullopt;
  }
  return value->second;
}

// Tells no listener. Setting the same attribute afterwards counts as adding it, even with its
// former value.
KIVOAPI_HOST_API void ClearTypes() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.types.clear();
}

// Sends a change event with a null record. The attribute need not exist, as only the registrations
// are consulted.
KIVOAPI_HOST_API void NotifyWithoutRecord(const std::string& type, const std::string& attribute) {
  Notify(type, attribute, KIVO_EVENT_ATTR_CHANGED, std::nullopt);
}

KIVOAPI_HOST_API size_t RegistrationCount() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.registrations.size();
}

KIVOAPI_HOST_API size_t OpenClusterCount() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.clusters.size();
}

KIVOAPI_HOST_API bool Initialized() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.initCount > 0;
}

// The name must match the string the API function passes to Injected, such as "KivoFreeAttr". A
// new plan replaces the old one for that call, zero times removes it, and a negative skip is taken
// as zero.
KIVOAPI_HOST_API void FailCall(const std::string& call, uint32_t code, int times, int skip) {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (times == 0) {
    state.faults.erase(call);
  } else {
    state.faults[call] = Fault{code, times, skip > 0 ? skip : 0};
  }
}

KIVOAPI_HOST_API void ClearFaults() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.faults.clear();
}

// Frees all clusters and registrations, so handles given out earlier are no longer valid. The last
// error is per thread, and only the calling thread's is cleared.
KIVOAPI_HOST_API void Reset() {
  State& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (Cluster* cluster : state.clusters) {
    delete cluster;
  }
  for (Registration* registration : state.registrations) {
    delete registration;
  }
  state.clusters.clear();
  state.registrations.clear();
  state.types.clear();
  state.faults.clear();
  state.initCount = 0;
  t_lastError.record = KivoApiError{1, 0, KIVOAPI_E_NONE, ""};
}

}  // namespace kivoapi
