// The message texts of the write path, each in one place.
#ifndef GRAINMERE_VMDK_WRITE_PATH_MESSAGES_H_
#define GRAINMERE_VMDK_WRITE_PATH_MESSAGES_H_

#include <cstddef>

#include "protocol/protocol_manager.h"

namespace grainmere {

// A zero-terminated wide text made from an ASCII literal at compile time, so
// that one literal serves both builds whatever WideChar is.
template <size_t N>
struct WideLiteral {
  WideChar text[N];
};

// The wide form of the ASCII literal `ascii`, its terminator included.
template <size_t N>
constexpr WideLiteral<N> MakeWideLiteral(const char (&ascii)[N]) {
  WideLiteral<N> wide{};
  for (size_t i = 0; i < N; ++i) wide.text[i] = static_cast<WideChar>(ascii[i]);
  return wide;
}

// Wide, level 1: a data write that begins before the older staged stretch.
// The image side file only takes data in ascending order, so such a write
// cannot be honoured.
inline constexpr auto kMsgWriteBeforeStagedData = MakeWideLiteral(
    "Grainmere: The offset in this write request is less than offset already written. "
    "Stream Handler does not support such writes. Disable stream handler and retry job.");

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_WRITE_PATH_MESSAGES_H_
