/*
 * Backs a plug-in's state stream with one byte array and one position that reads, writes and seeks
 * all share. Each call checks its arguments before touching the position or the bytes, so a
 * refused call leaves both as they were. The error flag it sets stays set for the life of the
 * stream, and later calls still run, so failed() is to be checked after the last one.
 */
#include "host/StateStream.h"

#include <algorithm>
#include <cstring>

namespace parv::plugin {

using namespace Steinberg;

StateStream::StateStream() = default;

StateStream::StateStream(QByteArray bytes, int64 limit) : bytes_(std::move(bytes))
{
    // A limit of 20000000 is clamped to 16777216 here and still fails the check below, which tests
    // the limit as passed in.
    limit_ = limit < 0 ? 0 : std::min(limit, MaxBytes);
    if (limit < 0 || limit > MaxBytes || bytes_.size() > limit_) {
        error_ = true;
        bytes_.clear();
    }
}

tresult PLUGIN_API StateStream::read(void *buffer, int32 count, int32 *bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    if (count < 0 || (!buffer && count != 0)) {
        error_ = true;
        return kInvalidArgument;
    }
    // A seek may have left the position past the end; the clamp to 0 turns that into an empty,
    // successful read. With 10 bytes and position 8, a read of 5 copies 2.
    int64 const available = std::max<int64>(int64(bytes_.size()) - position_, 0);
    int32 const copied = int32(std::min<int64>(count, available));
    if (copied > 0)
        std::memcpy(buffer, bytes_.constData() + position_, std::size_t(copied));
    position_ += copied;
    if (bytesRead)
        *bytesRead = copied;
    return kResultOk;
}

tresult PLUGIN_API StateStream::write(void *buffer, int32 count, int32 *bytesWritten)
{
    if (bytesWritten)
        *bytesWritten = 0;
    // Comparing count with the room left, rather than adding it to the position, cannot overflow.
    if (count < 0 || (!buffer && count != 0) || position_ < 0 || position_ > limit_ || count > limit_ - position_) {
        error_ = true;
        return kInvalidArgument;
    }
    // Writing past the end fills the gap with zeros: 4 bytes, position 6 and count 2 give 8 bytes,
    // with bytes 4 and 5 zero.
    if (position_ + count > bytes_.size())
        bytes_.resize(qsizetype(position_ + count), '\0');
    if (count > 0)
        std::memcpy(bytes_.data() + position_, buffer, std::size_t(count));
    position_ += count;
    if (bytesWritten)
        *bytesWritten = count;
    return kResultOk;
}

tresult PLUGIN_API StateStream::seek(int64 offset, int32 mode, int64 *result)
{
    // Bounding the offset by the limit on both sides first keeps base + offset from overflowing.
    if (mode < kIBSeekSet || mode > kIBSeekEnd || offset > limit_ || offset < -limit_) {
        error_ = true;
        return kInvalidArgument;
    }
    int64 const base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position_ : int64(bytes_.size());
    int64 const target = base + offset;
    if (target < 0 || target > limit_) {
        error_ = true;
        return kInvalidArgument;
    }
    position_ = target;
    if (result)
        *result = target;
    return kResultOk;
}

tresult PLUGIN_API StateStream::tell(int64 *position)
{
    if (!position) {
        error_ = true;
        return kInvalidArgument;
    }
    *position = position_;
    return kResultOk;
}

tresult PLUGIN_API StateStream::queryInterface(TUID const iid, void **object)
{
    return vst3::queryInterfaces<StateStream, IBStream>(this, iid, object);
}

} // namespace parv::plugin
