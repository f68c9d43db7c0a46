// The host side of the cluster API: the resource types' attribute values that the host feeds from
// its configuration, the changes that fire the registered callbacks, and failures set up by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#define KIVOAPI_HOST_API __attribute__((visibility("default")))

namespace kivoapi {

// Sets an attribute of a resource type. When the value is new or differs from the stored one,
// every registration of that attribute whose selector asks for the event is called, on the
// calling thread, outside the library's lock.
KIVOAPI_HOST_API void SetTypeAttribute(const std::string& type, const std::string& attribute, int32_t value);
KIVOAPI_HOST_API std::optional<int32_t> TypeAttribute(const std::string& type, const std::string& attribute);
// Removes every type and attribute (registrations stay; they simply hear nothing).
KIVOAPI_HOST_API void ClearTypes();

// Calls the attribute's registrations for a change without a record, as a cluster may.
KIVOAPI_HOST_API void NotifyWithoutRecord(const std::string& type, const std::string& attribute);

// Live registrations and open cluster handles, and whether KivoApiInit is in force.
KIVOAPI_HOST_API size_t RegistrationCount();
KIVOAPI_HOST_API size_t OpenClusterCount();
KIVOAPI_HOST_API bool Initialized();

// The next `times` calls of the named call (for example "KivoClusterOpenLocal") fail with the
// given cluster error code; times < 0 makes every call fail until ClearFaults. The first `skip`
// calls are let through before the failures begin, so that a test can fail the third of several
// calls of one kind (the registration of a particular attribute, say).
KIVOAPI_HOST_API void FailCall(const std::string& call, uint32_t code = 0x4B4900FFu, int times = 1, int skip = 0);
KIVOAPI_HOST_API void ClearFaults();

// Forgets every handle, registration, fault and type, as a fresh process would have none.
KIVOAPI_HOST_API void Reset();

}  // namespace kivoapi
