// The composite's rows gathered on several threads.  A large image spends
// most of its load reading and unpacking channel rows, which are
// independent of one another; the threads do that, each with its own file
// descriptor and buffers, in groups of rows, while the calling thread hands
// the rows to the host in order, as the host expects them (and, where the
// rows go straight into the host's memory, gathers groups itself while it
// waits for the next).
#pragma once

#include <cstdint>

#include "psd/composite_rows.h"
#include "Format/load_color.h"
#include "psd/load.h"

namespace qf {

// Gathers and delivers every row as the load's own loop would, with the
// same rows, statuses and callback calls, for raw or run-length data.
// `reader` is the load's, already located.  CMYK and Lab rows are
// converted as `conversion` says (null: no conversion), every thread with
// `converter`, the load's one (the colour library's converters may be used
// from several threads at once; building one takes far longer than a row).
// QFPSD_LOAD_THREADS sets how many threads (1: none); without it there are
// none below 8 MiB of rows and up to 8 above (the processors there are,
// less the caller's), taken from the process's pool (PlatformThreadsTake)
// so that loads side by side share the processors.
// Returns with *delivered false, having called the host for nothing, when
// threads are not worth it or cannot be had (a thread, descriptor or buffer
// refused, the count table unreadable): the caller then loads the rows
// itself.
std::int32_t LoadCompositeThreaded(LoadRequest* request, const LoadDocument& doc,
                                   const ChannelReader& reader, const RowLayout& layout,
                                   const RowConversion* conversion, ColorConverter* converter,
                                   bool* delivered);

// The same for ZIP data: each channel's reader inflates the composite's
// stream on a worker of its own (so more than one thread means one a
// channel), while the calling thread delivers the rows.  CMYK and Lab rows
// are placed and converted on further workers, or, where fewer than two of
// those can be had, on the calling thread, all with `converter`, the load's
// one, already made.
// *delivered false as above.
std::int32_t LoadZipCompositeThreaded(LoadRequest* request, const LoadDocument& doc,
                                      const ChannelReader& reader, const RowLayout& layout,
                                      const RowConversion* conversion,
                                      ColorConverter* converter, bool* delivered);

}  // namespace qf
