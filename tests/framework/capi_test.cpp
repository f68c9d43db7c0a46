// Tests of the cluster API stand-in as an agent uses it: records in their documented layout,
// change callbacks, the last-error record and failures set up by tests.
#include <gtest/gtest.h>

#include <vector>

#include "kivoapi.h"
#include "kivoapi_host.h"

namespace {

// Each test gets its own fixture object, an initialised API and an open local cluster handle.
// Reset runs on both sides, so a test may leave callbacks, values or planned failures behind.
class ClusterApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the bodies use cluster without
  // checking it. TearDown still runs.
  void SetUp() override {
    kivoapi::Reset();
    ASSERT_EQ(KivoApiInit(0, 0), 0);
    // Opening needs the KivoApiInit above: on an uninitialised API the call returns null, as
    // ClusterAndApiLifecycle checks.
    cluster = KivoClusterOpenLocal(-1, 0);
    ASSERT_NE(cluster, nullptr);
  }
  // Neither closes the cluster nor exits the API, because a test may already have done both and a
  // second close or exit fails.
  void TearDown() override { kivoapi::Reset(); }

  KivoClusterHandle cluster = nullptr;
};

// One callback as plain copies, so the checks need not touch the record afterwards. A value of 0
// means something only when hadRecord is true.
struct Heard {
  int event;
  bool hadRecord;
  int32_t value;
  void* context;
};
// Global because Listener is a plain function and its context pointer is itself under test. It
// outlives a test, so a test that reads it must clear it first.
std::vector<Heard> g_heard;

// Reads only the first value of the first element, so a record passed here must hold at least one
// of each. The record may also be null, which leaves value at 0.
int Listener(KivoRegistrationHandle, int event, void* context, KivoAttrRecord* record) {
  Heard heard{event, record != nullptr, 0, context};
  if (record != nullptr) {
    heard.value = *record->elements[0]->values[0];
  }
  g_heard.push_back(heard);
  return 0;
}

TEST_F(ClusterApiTest, AttributeRecordHasTheDocumentedLayout) {
  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 30);
  KivoAttrRecord* record = nullptr;
  ASSERT_EQ(KivoObjGetAttribute(cluster, 4, "WebSphereMQ", "MonitorTimeout", 0, &record, 0), 0);
  ASSERT_NE(record, nullptr);
  // Two 32-bit words, then the element array; in the element the name, then the value array.
  const char* base = reinterpret_cast<const char*>(record);
  EXPECT_EQ(reinterpret_cast<const char*>(&record->elements) - base, 8);
  // The name is a single pointer, so values starts one pointer further on: byte 8 where pointers
  // have 64 bits.
  EXPECT_EQ(reinterpret_cast<const char*>(&record->elements[0]->values) -
                reinterpret_cast<const char*>(record->elements[0]),
            static_cast<long>(sizeof(void*)));
  EXPECT_EQ(record->elementCount, 1u);
  EXPECT_STREQ(record->elements[0]->name, "MonitorTimeout");
  EXPECT_EQ(*record->elements[0]->values[0], 30);
  // Both arrays end in a null pointer, so a reader can walk them without elementCount.
  EXPECT_EQ(record->elements[0]->values[1], nullptr);
  EXPECT_EQ(record->elements[1], nullptr);
  EXPECT_EQ(KivoFreeAttr(&record), 0);
}

TEST_F(ClusterApiTest, FailuresSetTheCallingThreadsLastError) {
  KivoAttrRecord* record = nullptr;
  // Set up so that the later refusals come from the type, the argument or the handle, and not from
  // a missing attribute.
  kivoapi::SetTypeAttribute("WebSphereMQ", "OnlineTimeout", 300);
  std::vector<std::pair<int, uint32_t>> outcomes;
  // Copies status and code before releasing the error. The release also keeps outcomes apart: a
  // call that failed without setting an error would add a zero status, not repeat the previous
  // entry.
  auto last = [&] {
    KivoApiError* error = KivoApiGetLastError();
    outcomes.push_back({error->status, error->code});
    KivoFreeError();
  };
  EXPECT_NE(KivoObjGetAttribute(cluster, 4, "WebSphereMQ", "NoSuch", 0, &record, 0), 0);
  last();
  // The attribute exists under WebSphereMQ only, so this shows that lookups are kept apart by
  // type.
  EXPECT_NE(KivoObjGetAttribute(cluster, 4, "OtherType", "OnlineTimeout", 0, &record, 0), 0);
  last();
  EXPECT_NE(KivoObjGetAttribute(cluster, 3, "WebSphereMQ", "OnlineTimeout", 0, &record, 0), 0);
  last();
  EXPECT_NE(KivoObjGetAttribute(nullptr, 4, "WebSphereMQ", "OnlineTimeout", 0, &record, 0), 0);
  last();
  // Registration has no status to return, so a missing callback shows as a null handle plus the
  // last error.
  EXPECT_EQ(KivoObjRegister(cluster, 4, "WebSphereMQ", "OnlineTimeout", 7, nullptr, nullptr), nullptr);
  last();
  EXPECT_NE(KivoObjUnRegister(nullptr, 0), 0);
  last();
  // None of the refused calls wrote to the output pointer, so there is nothing to free.
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, uint32_t>>{{-1, KIVOAPI_E_NOT_FOUND},
                                                             {-1, KIVOAPI_E_NOT_FOUND},
                                                             {-1, KIVOAPI_E_INVALID_ARG},
                                                             {-1, KIVOAPI_E_INVALID_HANDLE},
                                                             {-1, KIVOAPI_E_INVALID_ARG},
                                                             {-1, KIVOAPI_E_INVALID_HANDLE}}));
  // Released: the record reads as no error at all.
  EXPECT_EQ(KivoApiGetLastError()->status, 0);
  EXPECT_EQ(KivoApiGetLastError()->code, KIVOAPI_E_NONE);

  // The count of 2 makes the next two calls fail with this code; the third, with the same
  // arguments, succeeds and yields a record that must be freed.
  kivoapi::FailCall("KivoObjGetAttribute", 0x1234u, 2);
  EXPECT_NE(KivoObjGetAttribute(cluster, 4, "WebSphereMQ", "OnlineTimeout", 0, &record, 0), 0);
  EXPECT_EQ(KivoApiGetLastError()->code, 0x1234u);
  EXPECT_STREQ(KivoApiGetLastError()->call, "KivoObjGetAttribute");
  EXPECT_NE(KivoObjGetAttribute(cluster, 4, "WebSphereMQ", "OnlineTimeout", 0, &record, 0), 0);
  EXPECT_EQ(KivoObjGetAttribute(cluster, 4, "WebSphereMQ", "OnlineTimeout", 0, &record, 0), 0);
  KivoFreeAttr(&record);
}

TEST_F(ClusterApiTest, CallbacksHearChangesUntilUnregistered) {
  g_heard.clear();
  // Set before registering, so this addition is not heard and the later write of 30 counts as
  // unchanged.
  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 30);
  int context = 0;
  KivoRegistrationHandle registration =
      KivoObjRegister(cluster, 4, "WebSphereMQ", "MonitorTimeout", 7, Listener, &context);
  ASSERT_NE(registration, nullptr);
  KivoRegistrationHandle onlyAdds =
      KivoObjRegister(cluster, 4, "WebSphereMQ", "OnlineTimeout", KIVO_EVENT_ATTR_ADDED, Listener, nullptr);
  ASSERT_NE(onlyAdds, nullptr);
  EXPECT_EQ(kivoapi::RegistrationCount(), 2u);

  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 30);  // unchanged: nobody hears
  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 45);
  kivoapi::SetTypeAttribute("WebSphereMQ", "CleanTimeout", 99);    // nobody listens
  kivoapi::NotifyWithoutRecord("WebSphereMQ", "MonitorTimeout");
  kivoapi::SetTypeAttribute("WebSphereMQ", "OnlineTimeout", 10);   // new: an addition
  kivoapi::SetTypeAttribute("WebSphereMQ", "OnlineTimeout", 20);   // not selected
  // Three calls remain: the change to 45, the notification without a record and the addition of
  // 10. ASSERT stops the test before the indexing below could run past the end.
  ASSERT_EQ(g_heard.size(), 3u);
  EXPECT_EQ(g_heard[0].event, KIVO_EVENT_ATTR_CHANGED);
  EXPECT_EQ(g_heard[0].value, 45);
  EXPECT_EQ(g_heard[0].context, &context);
  EXPECT_FALSE(g_heard[1].hadRecord);
  EXPECT_EQ(g_heard[2].event, KIVO_EVENT_ATTR_ADDED);
  EXPECT_EQ(g_heard[2].value, 10);

  EXPECT_EQ(KivoObjUnRegister(registration, 0), 0);
  EXPECT_NE(KivoObjUnRegister(registration, 0), 0);  // not twice
  // 60 differs from the stored 45, so a registration still alive would add a fourth entry.
  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 60);
  EXPECT_EQ(g_heard.size(), 3u);
  EXPECT_EQ(KivoObjUnRegister(onlyAdds, 0), 0);
  EXPECT_EQ(kivoapi::RegistrationCount(), 0u);
}

TEST_F(ClusterApiTest, ClusterAndApiLifecycle) {
  EXPECT_EQ(KivoClusterClose(cluster, 0), 0);
  EXPECT_NE(KivoClusterClose(cluster, 0), 0);
  EXPECT_EQ(KivoApiGetLastError()->code, KIVOAPI_E_INVALID_HANDLE);
  EXPECT_EQ(KivoApiExit(0), 0);
  EXPECT_NE(KivoApiExit(0), 0);
  EXPECT_EQ(KivoApiGetLastError()->code, KIVOAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(KivoClusterOpenLocal(-1, 0), nullptr);
  EXPECT_EQ(KivoApiGetLastError()->code, KIVOAPI_E_NOT_INITIALIZED);
  // Plans a failure for the next initialisation, which must then report the chosen code and leave
  // the API uninitialised.
  kivoapi::FailCall("KivoApiInit", 0x77u);
  EXPECT_NE(KivoApiInit(0, 0), 0);
  EXPECT_EQ(KivoApiGetLastError()->code, 0x77u);
  EXPECT_FALSE(kivoapi::Initialized());
}

}  // namespace
