// The parameter modules: a small generated tree over the device's flat space
// of parameter ids. Each leaf owns a run of consecutive ids (offsets from
// the root's FirstParamID B), knows their defaults, checks that an id is its
// own and passes reads and writes up to the root, which keeps the values in
// the parameter cache and talks to the device.
//
//   LRootModule                      the root (RootModule.h)
//     LDevice                        routes B+0 .. B+10
//       LVersions                  B+0, B+1
//       LDriverStandardProperties  B+2 .. B+8
//       LAudioStatus               B+9, B+10
//
// Negative ids belong to no module: -256 .. -129 is the modules' special
// range (an empty table here), the others are routed by the root.
//
// A module's tree operations (SetParamValueInTree, GetParamValueInTree,
// StoreParamValue, GetCachedParamValue) end at the root: a set stores in the
// cache there, a get reads the cache. Broken invariants throw the
// framework's logic error.
#pragma once

#include <cstdint>

#include "ObjectBase/Exception.h"
#include "ObjectBase/ParamValues.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

class LDeviceCommunicationInterface;

// Offsets from the root's FirstParamID, and the special ids.
namespace ParamLayout {
inline constexpr int32_t kParamCount = 11;
inline constexpr int32_t kVersion0 = 0, kVersion1 = 1;
inline constexpr int32_t kBufferSize = 2, kBufferSizeRange = 3, kSampleRate = 4, kSampleRates = 5,
                         kClockSource = 6, kClockSources = 7, kClockStatus = 8;
inline constexpr int32_t kStreaming = 9, kAudioStatus2 = 10;
inline constexpr int32_t kAttached = -2, kConnectionReport = -4, kDeviceText = -8, kMakerName = -9,
                         kModelName = -10;
inline constexpr int32_t kInputMonitor = -240, kInputMonitor2 = -241, kInputMonitorGains = -242;
inline constexpr int32_t kLatencies = -244;
inline constexpr int32_t kSpecialFirst = -256, kSpecialLast = -129;
inline bool IsSpecial(int32_t id) { return id >= kSpecialFirst && id <= kSpecialLast; }
}  // namespace ParamLayout

class LParameterizedModule : public virtual ZQ::LRefCountedObject {
 public:
  using Ptr = ZQ::RCPtr<LParameterizedModule>;

  // Stores parent, first id and the third value.
  virtual ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra);  // 0
  // The module of the id (FindModuleForParam), or null.
  virtual Ptr GetModule(int32_t id);                              // 1
  virtual ZQ::ZQRESULT FindModuleForParam(Ptr& out, int32_t id);  // 2: this module
  // With own parameters: the parent's tree set (-1 without parent); without:
  // throws.
  virtual int32_t SetParamValueLocal(const ZQ::ParamDescriptor& d, const ZQ::Variant& value,
                                     bool fromDevice);  // 3
  // With own parameters: the parent's tree get; without: throws.
  virtual int32_t GetParamValueLocal(ZQ::Variant& out, const ZQ::ParamDescriptor& d);  // 4
  // Up the tree, holding the parent during the call; -1 / empty at the top.
  // (Slots 5 and 6 of the tree; named apart from the root's own
  // SetParamValue and GetParamValue, which take the same arguments.)
  virtual int32_t SetParamValueInTree(const ZQ::ParamDescriptor& d, const ZQ::Variant& value);  // 5
  virtual int32_t GetParamValueInTree(ZQ::Variant& out, const ZQ::ParamDescriptor& d);          // 6
  virtual void GetParamValueDefault(ZQ::Variant& out, int32_t id);                              // 7: empty
  virtual void NotifyAttached();                                                                // 8: nothing
  virtual int32_t StoreParamValue(const ZQ::ParamDescriptor& d, const ZQ::Variant& value);      // 13
  virtual int32_t GetCachedParamValue(ZQ::Variant& out, const ZQ::ParamDescriptor& d);          // 14

  // The special-table lookup: -1 (and an empty value) for every id.
  int32_t FindSpecialParam(int32_t id, ZQ::Variant& out) const;

  LParameterizedModule* GetParent() const { return parent; }
  int32_t GetFirstParamID() const { return firstParamId; }
  int32_t GetOwnParamCount() const { return ownParamCount; }
  // The top of the tree (this module when it has no parent).
  LParameterizedModule* GetTop();
  // The root's communication interface, null when the top is no root.
  virtual ZQ::RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface();

 protected:
  explicit LParameterizedModule(int32_t ownParamCount) : ownParamCount(ownParamCount) {}

  // Throws "Invalid FirstParamID" unless this module's first id lies offset
  // past the top's.
  void CheckFirstParamID(int32_t offset, const char* method, const char* source, int line);

  LParameterizedModule* parent = nullptr;
  int32_t ownParamCount;
  int32_t firstParamId = 0;
  int32_t extra = 0;
};

// A leaf: a run of own ids at a fixed offset from the top.
class LLeafModule : public LParameterizedModule {
 public:
  struct Facts {
    const char* name;    // the class, for error messages
    const char* source;  // the source the messages name
    int32_t offset;      // from the top's FirstParamID
    int32_t count;       // own ids
    int firstIdLine, localLine, defaultLine;
  };

  ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra) override;
  // -256 .. -129: sent to the device first unless it came from there, then
  // looked up in the (empty) special table: 1. Other negative ids and ids
  // outside the run: -1. Own ids: up to the root's store.
  int32_t SetParamValueLocal(const ZQ::ParamDescriptor& d, const ZQ::Variant& value,
                             bool fromDevice) override;
  // Own ids from the cache, up the tree; others throw.
  int32_t GetParamValueLocal(ZQ::Variant& out, const ZQ::ParamDescriptor& d) override;
  // Own ids: the default; others throw.
  void GetParamValueDefault(ZQ::Variant& out, int32_t id) override;

  bool OwnsParam(int32_t id) const;

 protected:
  explicit LLeafModule(const Facts& facts) : LParameterizedModule(facts.count), facts(facts) {}
  // The default of own id number index (0 .. count - 1).
  virtual void DefaultOf(ZQ::Variant& out, int32_t index) = 0;
  // Slot after the interface's: makes the children (leaves have none).
  virtual void CreateChildren() {}

 private:
  Facts facts;
};

class IVersions : public LLeafModule {
 protected:
  using LLeafModule::LLeafModule;
};
class IDriverStandardProperties : public LLeafModule {
 protected:
  using LLeafModule::LLeafModule;
};
class IAudioStatus : public LLeafModule {
 protected:
  using LLeafModule::LLeafModule;
};

class LVersions : public IVersions {
 public:
  static ZQ::RCPtr<LVersions> Create();

 protected:
  LVersions();
  void DefaultOf(ZQ::Variant& out, int32_t index) override;
};

class LDriverStandardProperties : public IDriverStandardProperties {
 public:
  static ZQ::RCPtr<LDriverStandardProperties> Create();

 protected:
  LDriverStandardProperties();
  void DefaultOf(ZQ::Variant& out, int32_t index) override;
};

class LAudioStatus : public IAudioStatus {
 public:
  static ZQ::RCPtr<LAudioStatus> Create();

 protected:
  LAudioStatus();
  void DefaultOf(ZQ::Variant& out, int32_t index) override;
};

// Routes the 11 device ids to its three children.
class IDevice : public LParameterizedModule {
 public:
  // Stores, then gives the children their first ids (+0, +2, +9).
  ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra) override;
  ZQ::ZQRESULT FindModuleForParam(Ptr& out, int32_t id) override;
  void NotifyAttached() override;

  virtual ZQ::RCPtr<LVersions> GetVersions() = 0;                                  // 15/16
  virtual ZQ::RCPtr<LDriverStandardProperties> GetDriverStandardProperties() = 0;  // 17/18
  virtual ZQ::RCPtr<LAudioStatus> GetAudioStatus() = 0;                            // 19/20

 protected:
  IDevice() : LParameterizedModule(0) {}
  void SetChildrenFirstParamID();
};

class LDevice : public IDevice {
 public:
  static ZQ::RCPtr<LDevice> Create();

  // Stores, checks its own offset (0), then sets the children.
  ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra) override;
  ZQ::RCPtr<LVersions> GetVersions() override { return versions; }
  ZQ::RCPtr<LDriverStandardProperties> GetDriverStandardProperties() override { return properties; }
  ZQ::RCPtr<LAudioStatus> GetAudioStatus() override { return audioStatus; }

 protected:
  LDevice() = default;
  // LVersions, LDriverStandardProperties, LAudioStatus, in that order.
  virtual void CreateChildren();  // 21

 private:
  ZQ::RCPtr<LVersions> versions;
  ZQ::RCPtr<LDriverStandardProperties> properties;
  ZQ::RCPtr<LAudioStatus> audioStatus;
};
