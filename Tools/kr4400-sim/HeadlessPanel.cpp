/*
 * Runs the panel's engine without a window and prints its notifications to stdout. Start registers
 * a printer with the notification center and then creates the engine; the printer turns each
 * payload into text lines. Start and Stop each pump the center themselves, but in between the
 * caller has to call Pump to have pending notifications processed. Stop may be called repeatedly,
 * and the destructor calls it as well.
 */
#include "HeadlessPanel.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "ObjectBase/Holder.h"
#include "ObjectBase/Wrapper.h"
#include "RootModuleEngine.h"
#include "kr_win32.h"

namespace {

// Renders a value as one line, recursing into packed lists: a list of 44100 and 48000 becomes
// [44100, 48000]. The outermost list has depth 0, so five nested levels are written out and a
// sixth shows as [...].
std::string Text(const ZQ::Variant& v, int depth = 0) {
  char buffer[64];
  switch (v.GetType()) {
    case ZQ::Variant::kEmpty:
      return "(empty)";
    case ZQ::Variant::kBool:
      return v.ToBool() ? "true" : "false";
    case ZQ::Variant::kInt32:
    case ZQ::Variant::kInt64:
      std::snprintf(buffer, sizeof buffer, "%lld", (long long)v.ToInt64());
      return buffer;
    case ZQ::Variant::kFloat:
    case ZQ::Variant::kDouble:
      std::snprintf(buffer, sizeof buffer, "%g", v.ToDouble());
      return buffer;
    case ZQ::Variant::kString:
      return std::string("\"") + (v.GetString() ? v.GetString() : "") + "\"";
    case ZQ::Variant::kPacked: {
      if (depth > 4) return "[...]";
      std::string s = "[";
      for (int32_t i = 0; i < v.GetPackedItemCount(); ++i) {
        ZQ::Variant item;
        v.GetPackedItem(i, item);
        s += (i ? ", " : "") + Text(item, depth + 1);
      }
      return s + "]";
    }
    default: {
      uint32_t size = 0;
      const auto* bytes = static_cast<const uint8_t*>(v.GetData(&size));
      std::string s = "bytes";
      // At most 32 bytes are shown, with no mark that more follow; a null pointer prints just
      // "bytes".
      for (uint32_t i = 0; bytes && i < size && i < 32; ++i) {
        std::snprintf(buffer, sizeof buffer, " %02X", bytes[i]);
        s += buffer;
      }
      return s;
    }
  }
}

// Prints the engine's notifications as the center delivers them.
class Printer : public ZQ::LNotificationClient {
 public:
  void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>&,
               const ZQ::RCPtr<ZQ::LNotification>& n) override {
    // The payload's type decides what is printed: each conversion yields null when the type does
    // not match, and the next is tried. A payload of none of these types prints nothing.
    ZQ::RCPtr<ZQ::LRefCountedObject> payload = n->GetParam();
    if (auto state = ZQ::RCPtr<ZQ::LHolder<LRootModuleEngine::DeviceConnectionState>>(payload)) {
      std::printf("panel: connection state %d (%s)\n", int(*state->value),
                  *state->value == LRootModuleEngine::kConnected ? "connected" : "no device");
    } else if (auto count = ZQ::RCPtr<ZQ::LHolder<unsigned int>>(payload)) {
      std::printf("panel: remote devices %u\n", *count->value);
    } else if (auto pair = ZQ::RCPtr<LRootModuleEngine::ParamPair>(payload)) {
      Print(pair->first.id, pair->second);
    } else if (auto packet = ZQ::RCPtr<ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>>(payload)) {
      for (int32_t i = 0; i < packet->GetCount(); ++i) {
        ZQ::ParamValue v;
        if (packet->GetAt(i, v) == 0) Print(v.id, v.value);
      }
    }
    std::fflush(stdout);
  }

 private:
  static void Print(int32_t id, const ZQ::Variant& value) {
    // Indexed directly by parameter id, so the order matters and the bound of 10 below must follow
    // the table's length. Ids 0 and 1 share a label.
    static const char* const kNames[] = {"version",      "version",      "buffer size",  "buffer-size range",
                                         "sample rate",  "sample rates", "clock source", "clock sources",
                                         "clock status", "streaming",    "audio status"};
    // An id without a label still prints its number and value.
    const char* name = id >= 0 && id <= 10 ? kNames[id]
                       : id == -2          ? "attached"
                       : id == -8          ? "device text"
                                           : "";
    std::printf("panel: parameter %d %s = %s\n", int(id), name, Text(value).c_str());
  }
};

}  // namespace

struct HeadlessPanel::Parts {
  ZQ::RCPtr<LRootModuleEngine> engine;
  ZQ::RCPtr<Printer> printer;
};

HeadlessPanel::HeadlessPanel() : parts_(new Parts()) {}
HeadlessPanel::~HeadlessPanel() { Stop(); }

bool HeadlessPanel::Start() {
  parts_->printer = ZQ::RCPtr<Printer>(new Printer());
  auto center = ZQ::LNotificationCenterManager::GetAppCenter();
  ZQ::RCPtr<ZQ::LNotificationDistributor> source(center.Get());
  // Registration comes before the engine exists, so that notifications raised during its
  // initialization are not missed.
  for (const char16_t* name : {u"NID_DEVICE_CONNECTION_STATE_CHANGE", u"NID_REMOTE_DEVICE_LIST_CHANGE",
                               u"NID_PARAM_MODULE_STATE_CHANGE"})
    parts_->printer->Register(source, name);
  parts_->engine = ZQ::RCPtr<LRootModuleEngine>(new LRootModuleEngine());
  // On failure the engine and printer stay in place until Stop or the destructor releases them.
  if (parts_->engine->Initialize(0) < 0) return false;
  Pump();
  return true;
}

void HeadlessPanel::Pump() { ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false); }

void HeadlessPanel::Stop() {
  // The engine is released while the printer is still registered, and the pump then lets its last
  // notifications be printed. Unregistering first would lose them.
  if (parts_->engine) {
    parts_->engine = nullptr;
    Pump();
  }
  if (parts_->printer) {
    parts_->printer->UnregisterAll();
    parts_->printer = nullptr;
  }
}
