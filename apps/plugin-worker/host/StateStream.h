#pragma once

// The bounded, seekable in-memory stream every plug-in state passes through (16 MiB at most). Any broken
// contract sets the error flag, which callers treat as a failure even when the plug-in reported success.

#include "vst3/RefCounted.h"

#include <pluginterfaces/base/ibstream.h>

#include <QByteArray>

namespace parv::plugin {

class StateStream : public Steinberg::IBStream {
    PARV_VST3_REFCOUNT
public:
    static constexpr Steinberg::int64 MaxBytes = 16777216;

    // An empty stream for a capture, limited to 16 MiB.
    StateStream();
    // A stream over bytes; a limit above 16 MiB or bytes beyond the limit set the error flag and clear them.
    StateStream(QByteArray bytes, Steinberg::int64 limit);
    virtual ~StateStream() = default;

    Steinberg::tresult PLUGIN_API read(void *buffer, Steinberg::int32 count, Steinberg::int32 *bytesRead) override;
    Steinberg::tresult PLUGIN_API write(void *buffer, Steinberg::int32 count, Steinberg::int32 *bytesWritten) override;
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 offset, Steinberg::int32 mode, Steinberg::int64 *result) override;
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64 *position) override;
    Steinberg::tresult PLUGIN_API queryInterface(Steinberg::TUID const iid, void **object) override;

    QByteArray const &bytes() const { return bytes_; }
    bool failed() const { return error_; }
    Steinberg::int64 position() const { return position_; }

private:
    QByteArray bytes_;
    Steinberg::int64 position_ = 0;
    bool error_ = false;
    Steinberg::int64 limit_ = MaxBytes;
};

} // namespace parv::plugin
