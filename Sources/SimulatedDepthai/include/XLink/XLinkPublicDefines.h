// XLink transport: the public C types (states, platforms, protocols, error
// codes, USB speeds and the device descriptor) as the device library uses them.
// Plain C, usable from C and C++.
#ifndef LIRRA_SIM_XLINK_PUBLIC_DEFINES_H
#define LIRRA_SIM_XLINK_PUBLIC_DEFINES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both sizes fix arrays inside deviceDesc_t, so changing one changes the struct's layout for all
// code that shares it.
#define XLINK_MAX_NAME_SIZE 64
#define XLINK_MAX_MX_ID_SIZE 32

typedef enum {
    X_LINK_USB_SPEED_UNKNOWN = 0,
    X_LINK_USB_SPEED_LOW,
    X_LINK_USB_SPEED_FULL,
    X_LINK_USB_SPEED_HIGH,
    X_LINK_USB_SPEED_SUPER,
    X_LINK_USB_SPEED_SUPER_PLUS
} UsbSpeed_t;

// Only success is zero, so a plain nonzero test detects failure.
typedef enum {
    X_LINK_SUCCESS = 0,
    X_LINK_ALREADY_OPEN,
    X_LINK_COMMUNICATION_NOT_OPEN,
    X_LINK_COMMUNICATION_FAIL,
    X_LINK_COMMUNICATION_UNKNOWN_ERROR,
    X_LINK_DEVICE_NOT_FOUND,
    X_LINK_TIMEOUT,
    X_LINK_ERROR,
    X_LINK_OUT_OF_MEMORY,
    X_LINK_INSUFFICIENT_PERMISSIONS,
    X_LINK_DEVICE_ALREADY_IN_USE,
    X_LINK_NOT_IMPLEMENTED,
    X_LINK_INIT_USB_ERROR,
    X_LINK_INIT_TCP_IP_ERROR,
    X_LINK_INIT_PCIE_ERROR
} XLinkError_t;

// The count entry equals 5, the number of real protocols before it. The wildcard follows as 6, so
// it must not index a table sized by the count.
typedef enum { X_LINK_USB_VSC = 0, X_LINK_USB_CDC, X_LINK_PCIE, X_LINK_IPC, X_LINK_TCP_IP, X_LINK_NMB_OF_PROTOCOLS, X_LINK_ANY_PROTOCOL } XLinkProtocol_t;

typedef enum { X_LINK_ANY_PLATFORM = 0, X_LINK_MYRIAD_2 = 2450, X_LINK_MYRIAD_X = 2480 } XLinkPlatform_t;

// The last two names share the value 4, so a switch cannot have a case for each.
typedef enum {
    X_LINK_ANY_STATE = 0,
    X_LINK_BOOTED,
    X_LINK_UNBOOTED,
    X_LINK_BOOTLOADER,
    X_LINK_FLASH_BOOTED,
    X_LINK_BOOTED_NON_EXCLUSIVE = X_LINK_FLASH_BOOTED
} XLinkDeviceState_t;

// A zero-filled descriptor means any platform and any state, but its protocol is X_LINK_USB_VSC,
// not the wildcard, which has to be set explicitly.
typedef struct {
    XLinkProtocol_t protocol;
    XLinkPlatform_t platform;
    char name[XLINK_MAX_NAME_SIZE];
    XLinkDeviceState_t state;
    char mxid[XLINK_MAX_MX_ID_SIZE];
    XLinkError_t status;
    bool nameHintOnly;
} deviceDesc_t;

#ifdef __cplusplus
}
#endif

#endif
