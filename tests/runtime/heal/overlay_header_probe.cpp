// The overlays' own view of the callback table (overlay_runtime_arm.h),
// measured apart from the runtime's so the two can be compared.
#include <cstddef>
#include <cstdint>
#include <vector>

#define OVERLAY_TABLE_ONLY
namespace overlay_view {
#include "runtime/overlay_runtime_arm.h"
}

#include "callback_fields.h"

std::vector<size_t> overlay_header_offsets()
{
#define OFFSET_OF(field) offsetof(overlay_view::GbaOverlayCallbacks, field),
    return {OVERLAY_CALLBACK_FIELDS(OFFSET_OF) sizeof(overlay_view::GbaOverlayCallbacks)};
#undef OFFSET_OF
}
