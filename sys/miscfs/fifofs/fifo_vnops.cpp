#include "miscfs/fifofs/fifofs.h"

#include "miscfs/genfs/genfs.h"

vnodeop_p fifo_vnodeop_p;

static constexpr vnodeops fifo_vnodeop_entries = {.fallback = vn_default_error};
const opv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p, &fifo_vnodeop_entries};
