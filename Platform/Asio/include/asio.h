// The ASIO driver interface's types, structures and codes, as published.
// Where the interface says `long`, this machine uses a 32-bit integer (the
// width `long` has on the interface's home platform in both builds), so the
// structures keep their published sizes.
#pragma once

#include <cstdint>

typedef int32_t ASIOLong;
typedef uint32_t ASIOULong;

typedef ASIOLong ASIOBool;
enum { ASIOFalse = 0, ASIOTrue = 1 };

typedef ASIOLong ASIOError;
enum {
  ASE_OK = 0,
  ASE_SUCCESS = 0x3f4847a0,  // the success answer of future()
  ASE_NotPresent = -1000,
  ASE_HWMalfunction,         // -999
  ASE_InvalidParameter,      // -998
  ASE_InvalidMode,           // -997
  ASE_SPNotAdvancing,        // -996
  ASE_NoClock,               // -995
  ASE_NoMemory               // -994
};

typedef double ASIOSampleRate;

// 64-bit counts as two 32-bit halves.
struct ASIOSamples {
  ASIOULong hi;
  ASIOULong lo;
};
// Nanoseconds, as two 32-bit halves.
struct ASIOTimeStamp {
  ASIOULong hi;
  ASIOULong lo;
};

typedef ASIOLong ASIOSampleType;
enum {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,  // 3 bytes packed
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt32MSB16 = 8,  // 32-bit containers holding fewer significant bits
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,  // 3 bytes packed
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27,
  ASIOSTDSDInt8LSB1 = 32,
  ASIOSTDSDInt8MSB1 = 33,
  ASIOSTDSDInt8NER8 = 40,
};

struct ASIODriverInfo {
  ASIOLong asioVersion;
  ASIOLong driverVersion;
  char name[32];
  char errorMessage[124];
  void* sysRef;
};

struct ASIOClockSource {
  ASIOLong index;
  ASIOLong associatedChannel;
  ASIOLong associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
};

struct ASIOChannelInfo {
  ASIOLong channel;
  ASIOBool isInput;
  ASIOBool isActive;
  ASIOLong channelGroup;
  ASIOSampleType type;
  char name[32];
};

struct ASIOBufferInfo {
  ASIOBool isInput;
  ASIOLong channelNum;
  void* buffers[2];
};

// ASIOTimeInfo flags.
enum {
  kSystemTimeValid = 1,
  kSamplePositionValid = 1 << 1,
  kSampleRateValid = 1 << 2,
  kSpeedValid = 1 << 3,
  kSampleRateChanged = 1 << 4,
  kClockSourceChanged = 1 << 5,
};

struct ASIOTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  ASIOULong flags;
  char reserved[12];
};

// ASIOTimeCode flags.
enum {
  kTcValid = 1,
  kTcRunning = 1 << 1,
};

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  ASIOULong flags;
  char future[64];
};

struct ASIOTime {
  ASIOLong reserved[4];
  ASIOTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

// The host's callbacks, in their published order.
struct ASIOCallbacks {
  void (*bufferSwitch)(ASIOLong doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  ASIOLong (*asioMessage)(ASIOLong selector, ASIOLong value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, ASIOLong doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors.
enum {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion,          // 2
  kAsioResetRequest,           // 3
  kAsioBufferSizeChange,       // 4
  kAsioResyncRequest,          // 5
  kAsioLatenciesChanged,       // 6
  kAsioSupportsTimeInfo,       // 7
  kAsioSupportsTimeCode,       // 8
  kAsioMMCCommand,             // 9
  kAsioSupportsInputMonitor,   // 10
  kAsioSupportsInputGain,      // 11
  kAsioSupportsInputMeter,     // 12
  kAsioSupportsOutputGain,     // 13
  kAsioSupportsOutputMeter,    // 14
  kAsioOverload,               // 15
  kAsioNumMessageSelectors     // 16
};

// future() selectors.
enum {
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead,    // 2
  kAsioSetInputMonitor,        // 3
  kAsioTransport,              // 4
  kAsioSetInputGain,           // 5
  kAsioGetInputMeter,          // 6
  kAsioSetOutputGain,          // 7
  kAsioGetOutputMeter,         // 8
  kAsioCanInputMonitor,        // 9
  kAsioCanTimeInfo,            // 10
  kAsioCanTimeCode,            // 11
  kAsioCanTransport,           // 12
  kAsioCanInputGain,           // 13
  kAsioCanInputMeter,          // 14
  kAsioCanOutputGain,          // 15
  kAsioCanOutputMeter,         // 16
  kAsioOptionalOne,            // 17
  kAsioSetIoFormat = 0x23111961,
  kAsioGetIoFormat = 0x23111983,
  kAsioCanDoIoFormat = 0x23112004,
  kAsioCanReportOverload = 0x24042012,
  kAsioGetInternalBufferSamples = 0x25042012,
};

// The record of kAsioSetInputMonitor.
struct ASIOInputMonitor {
  ASIOLong input;   // the input channel, -1 for all
  ASIOLong output;  // the output channel it is routed to
  ASIOLong gain;    // 0 (-inf) to 0x7fffffff (+12 dB); 0x20000000 is 0 dB
  ASIOBool state;   // on or off
  ASIOLong pan;     // 0 (left) to 0x7fffffff (right)
};

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "ASIO 64-bit halves");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource layout");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo layout");
static_assert(sizeof(ASIOTimeInfo) == 48, "ASIOTimeInfo layout");
static_assert(sizeof(ASIOInputMonitor) == 20, "ASIOInputMonitor layout");
