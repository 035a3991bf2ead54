// FFmpeg's functions as the FFmpeg decoder and its conversion stage call
// them, through one table.
//
// The Linux build loads Debian's shared FFmpeg only when a file reaches
// that decoder: libavformat and libavcodec pull in over a hundred more
// libraries, which would cost every run, whatever its format, a tenth of a
// second and some 20 MB to load. The Windows build links its own static
// FFmpeg, and the table holds the linked functions.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace stepchart::engine {

// Each entry pairs a library with one of its functions, and whoever expands the list passes a
// macro as X to decide what an entry becomes: a pointer field in the struct below, a dlsym lookup
// in the build that loads on demand, or the address of the linked function in the other. The first
// word must be a field name of Handles, as the lookup goes through handles.from. The second must
// be the exact C name, declared by the headers above, because it is both a type source and, as
// text, the symbol searched for. One symbol that is not found makes the whole load throw.
#define STEPCHART_FFMPEG_FUNCTIONS(X)                                                              \
    X(avutil, av_log_set_level)                                                                    \
    X(avutil, av_malloc)                                                                           \
    X(avutil, av_free)                                                                             \
    X(avutil, av_freep)                                                                            \
    X(avutil, av_strerror)                                                                         \
    X(avutil, av_frame_alloc)                                                                      \
    X(avutil, av_frame_free)                                                                       \
    X(avutil, av_frame_unref)                                                                      \
    X(avutil, av_rescale_q)                                                                        \
    X(avutil, av_sample_fmt_is_planar)                                                             \
    X(avutil, av_get_packed_sample_fmt)                                                            \
    X(avutil, av_channel_layout_copy)                                                              \
    X(avutil, av_channel_layout_uninit)                                                            \
    X(avutil, av_channel_layout_compare)                                                           \
    X(avutil, av_channel_layout_default)                                                           \
    X(avutil, av_channel_layout_index_from_channel)                                                \
    X(avcodec, avcodec_find_decoder_by_name)                                                       \
    X(avcodec, avcodec_get_name)                                                                   \
    X(avcodec, avcodec_alloc_context3)                                                             \
    X(avcodec, avcodec_parameters_to_context)                                                      \
    X(avcodec, avcodec_open2)                                                                      \
    X(avcodec, avcodec_free_context)                                                               \
    X(avcodec, avcodec_send_packet)                                                                \
    X(avcodec, avcodec_receive_frame)                                                              \
    X(avcodec, avcodec_flush_buffers)                                                              \
    X(avcodec, av_packet_alloc)                                                                    \
    X(avcodec, av_packet_free)                                                                     \
    X(avcodec, av_packet_unref)                                                                    \
    X(avcodec, av_packet_get_side_data)                                                            \
    X(avformat, av_find_input_format)                                                              \
    X(avformat, av_probe_input_buffer2)                                                            \
    X(avformat, avformat_alloc_context)                                                            \
    X(avformat, avformat_open_input)                                                               \
    X(avformat, avformat_close_input)                                                              \
    X(avformat, av_read_frame)                                                                     \
    X(avformat, av_seek_frame)                                                                     \
    X(avformat, av_stream_get_side_data)                                                           \
    X(avformat, avio_alloc_context)                                                                \
    X(avformat, avio_context_free)                                                                 \
    X(avformat, avio_feof)                                                                         \
    X(swresample, swr_alloc_set_opts2)                                                             \
    X(swresample, swr_build_matrix2)                                                               \
    X(swresample, swr_set_matrix)                                                                  \
    X(swresample, swr_init)                                                                        \
    X(swresample, swr_free)                                                                        \
    X(swresample, swr_convert)                                                                     \
    X(swresample, swr_get_out_samples)

// Holds plain pointers and owns nothing, so copying it out of load() is cheap and there is nothing
// to release. The pointers stay valid because load() lets its dlopen handles go without closing
// them. After ffmpegLibrary() has built its one const instance, threads can read it without a
// lock.
struct FfmpegLibrary {
// The leading :: is needed: inside the struct the bare name would mean the field being declared,
// not FFmpeg's function. Taking the type from the header's own declaration keeps arguments and
// results checked as in a direct call. For example, X(avutil, av_free) becomes
// decltype(&::av_free) av_free = nullptr, a void (*)(void *). The library argument plays no part
// here.
#define STEPCHART_FFMPEG_POINTER(library, name) decltype(&::name) name = nullptr;
    // Fields come out in list order, and the macro brings its own semicolon, so the entries need
    // no separator. They start null; the loading build tests each one right after its lookup and
    // throws on a null, so a table that ffmpegLibrary() returns has every pointer set and callers
    // need not test them.
    STEPCHART_FFMPEG_FUNCTIONS(STEPCHART_FFMPEG_POINTER)
#undef STEPCHART_FFMPEG_POINTER
};

// The table, loaded on the first call and kept for the life of the
// process. Throws OpenError (BASS_ERROR_FILEFORM) saying why when the
// libraries cannot be loaded.
const FfmpegLibrary &ffmpegLibrary();

} // namespace stepchart::engine
