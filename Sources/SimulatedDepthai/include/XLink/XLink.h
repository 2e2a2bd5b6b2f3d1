// XLink transport: text names of the public enums (for log and error texts).
#ifndef LIRRA_SIM_XLINK_H
#define LIRRA_SIM_XLINK_H

#include "XLinkPublicDefines.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns a static text such as "X_LINK_SUCCESS"; never null.
const char* XLinkErrorToStr(XLinkError_t err);
const char* XLinkProtocolToStr(XLinkProtocol_t protocol);
const char* XLinkPlatformToStr(XLinkPlatform_t platform);
const char* XLinkDeviceStateToStr(XLinkDeviceState_t state);

#ifdef __cplusplus
}
#endif

#endif
