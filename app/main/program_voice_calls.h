#pragma once

#include "services/voice/voice_call.h"

class ToviraFrame;

// The voice calls the program's call page makes, over the frame's voice
// channels. The frame must outlive every call the factory makes.
VoiceCallFactory programVoiceCalls(ToviraFrame &frame);
