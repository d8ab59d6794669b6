#pragma once

// Stand-in of the Objective-C process-tap description. Reference counted as every Objective-C object is:
// the two initialisers return one reference, retain and release count them, and the object also travels
// as an 8-byte CF reference (the tap's 'tdsc' property). Foundation values become plain values: process
// object ids, text and UUID text. Not thread-safe between a setter and a reader of the same object.

#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"

#include <QString>

#include <vector>

enum CATapMuteBehavior : int { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

class CATapDescription {
public:
    // initStereoMixdownOfProcesses: the stereo sum of these process objects.
    static CATapDescription *initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes);
    // initExcludingProcesses:andDeviceUID:withStream: what every other process plays to one stream of a device.
    static CATapDescription *initExcludingProcesses(std::vector<AudioObjectID> processes, const QString &deviceUID,
        UInt32 stream);
    // A description behind a CF reference, not retained; null for any other object.
    static CATapDescription *fromReference(CFTypeRef reference);

    // A new description with the same values, UUID included (one reference).
    CATapDescription *copy() const;
    CATapDescription *retain();
    void release();
    CFTypeRef reference() const { return ref; }

    void setName(const QString &name) { nameText = name; }
    void setPrivate(bool value) { privateTap = value; }
    void setMuteBehavior(int behavior) { mute = behavior; }
    void setUUID(const QString &uuid) { uuidText = uuid; }
    void setProcessRestoreEnabled(bool value) { restore = value; }
    void setProcesses(std::vector<AudioObjectID> processes) { processList = std::move(processes); }

    const QString &name() const { return nameText; }
    bool isPrivate() const { return privateTap; }
    int muteBehavior() const { return mute; }
    bool isMuted() const { return mute != CATapUnmuted; }
    const QString &UUID() const { return uuidText; } // upper-case UUID text, a new one per description
    const QString &deviceUID() const { return device; }
    UInt32 stream() const { return streamIndex; }
    const std::vector<AudioObjectID> &processes() const { return processList; }
    bool isExclusive() const { return exclusive; } // the processes are excluded, not tapped
    bool isMixdown() const { return mixdown; }
    bool isMono() const { return mono; }
    bool processRestoreEnabled() const { return restore; }

private:
    CATapDescription();
    static void destroy(void *payload);

    CFTypeRef ref = nullptr;
    QString nameText;
    QString uuidText;
    QString device;
    UInt32 streamIndex = 0;
    std::vector<AudioObjectID> processList;
    bool privateTap = false;
    bool exclusive = false;
    bool mixdown = true;
    bool mono = false;
    bool restore = true;
    int mute = CATapUnmuted;
};

extern "C" {
// A tap after the description (which it copies); 'nope' without capture permission.
OSStatus AudioHardwareCreateProcessTap(CATapDescription *inDescription, AudioObjectID *outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
}
