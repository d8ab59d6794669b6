/*
 * Declares the property and IO functions whose addresses PlugIn.cpp places in its static interface
 * table, so the host reaches them through that table and not by symbol name. Property calls pick
 * an object plus an address of selector, scope and element; IO calls pick the device and a client.
 * The table is filled by position, so each signature here has to match the function type of its
 * slot.
 */
#pragma once

// The entries of the driver's interface table, by the file that holds them.

#include "hal/AudioServerPlugIn.h"

namespace parv::audiodriver {

// DeviceProperties.cpp
Boolean ParvAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
    const AudioObjectPropertyAddress *address);
OSStatus ParvAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
    const AudioObjectPropertyAddress *address, Boolean *outIsSettable);
OSStatus ParvAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
    const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData,
    UInt32 *outDataSize);
// dataSize is the capacity of the caller's buffer and outDataSize receives the size of the result.
// The test fixture passes one variable for both, which works because dataSize is copied before the
// call.
OSStatus ParvAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
    const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData, UInt32 dataSize,
    UInt32 *outDataSize, void *outData);
OSStatus ParvAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
    const AudioObjectPropertyAddress *address, UInt32 qualifierDataSize, const void *qualifierData, UInt32 dataSize,
    const void *data);

// DeviceIo.cpp
OSStatus ParvAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
OSStatus ParvAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
OSStatus ParvAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
    Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed);
OSStatus ParvAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
    UInt32 operationID, Boolean *outWillDo, Boolean *outWillDoInPlace);
OSStatus ParvAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
    UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo);
// The stream comes before the client here, while the other IO entries take the client third. Both
// are 32-bit integers, so a call with the two swapped still compiles.
OSStatus ParvAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
    UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo,
    void *ioMainBuffer, void *ioSecondaryBuffer);
OSStatus ParvAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
    UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo *cycleInfo);

} // namespace parv::audiodriver
