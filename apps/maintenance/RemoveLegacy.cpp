/*
 * Removes a single audio device once two successive scans have shown the same acceptable
 * composition, then polls until the list is empty. Whole Aggregate values are compared, so a
 * difference in any field between scans ends the run with a failure word.
 */
#include "RemoveLegacy.h"

namespace parv::maintenance {

bool ownedLegacy(const Aggregate &a)
{
    return a.id != 0 && a.uid == LegacyUid && a.compositionUid == LegacyUid && a.isAggregate && a.complete
        && a.privateValid && a.tapsValid && !a.isPrivate && !a.hasTaps && a.subdevices.size() == 1
        && a.subdevices.front() == VendorUid && a.master == VendorUid;
}

namespace {

Result failure(const char *status)
{
    return {false, status, 0};
}

bool soleTarget(const AggregateScan &scan, const Aggregate &target)
{
    return scan.aggregates.size() == 1 && scan.aggregates.front() == target && ownedLegacy(target);
}

constexpr int confirmationWaits = 20;
constexpr std::uint32_t confirmationWaitMs = 50;

} // namespace

Result removeLegacy(AudioControl &audio)
{
    const Result absent{true, "already_absent", 0};
    const AggregateScan first = audio.scan();
    if (!first.ok)
        return failure("audio_scan_failed");
    if (first.aggregates.empty())
        return absent;
    if (first.aggregates.size() != 1 || !ownedLegacy(first.aggregates.front()))
        return failure("legacy_composition_rejected");
    const Aggregate target = first.aggregates.front();

    // The second scan narrows the time between the decision and the destroy call. A device that
    // vanished meanwhile counts as already absent, with 0 affected.
    const AggregateScan recheck = audio.scan();
    if (!recheck.ok)
        return failure("audio_recheck_failed");
    if (recheck.aggregates.empty())
        return absent;
    if (!soleTarget(recheck, target))
        return failure("legacy_identity_changed");

    if (!audio.destroy(target))
        return failure("legacy_destroy_failed");

    // A successful destroy call is not taken as proof. Up to 21 scans with 20 waits of 50 ms
    // between them allow about 1 s; the last scan is followed by no wait.
    for (int waitsLeft = confirmationWaits;; --waitsLeft) {
        const AggregateScan confirm = audio.scan();
        if (!confirm.ok)
            return failure("audio_confirmation_failed");
        if (confirm.aggregates.empty())
            return {true, "removed", 1};
        if (confirm.aggregates.size() != 1 || confirm.aggregates.front() != target)
            return failure("legacy_identity_changed");
        if (waitsLeft == 0)
            return failure("legacy_still_present");
        audio.waitMs(confirmationWaitMs);
    }
}

} // namespace parv::maintenance
