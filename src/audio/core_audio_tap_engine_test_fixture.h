#pragma once

// The engine tests' fixture, shared by the files the engine's test is split into.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "audio/core_audio_tap_engine.h"
#include "testing/engine_test_support.h"

namespace vornek {

class EngineTest : public ::testing::Test, public testing::EngineStudio {
 public:
  // Ordinary wired speakers as the default output and a built-in speaker beside them.
  void addWiredSpeakers() {
    hal->addDevice(testing::deviceConfig("usb.spk", "Desk Speakers", kTransportUSB));
  }
  void addBuiltInSpeaker() {
    auto d = testing::deviceConfig("bltn.spk", "Built-in Audio Analog Stereo", kTransportBuiltIn);
    hal->addDevice(d);
  }
  void addTv() {
    auto tv = testing::airPlayConfig("airplay.tv", "Living Room TV");
    tv.latencyFrames = 22050;  // 500 ms at 44.1 kHz: above the AirPlay floor
    hal->addDevice(tv);
  }
  void playTone(double frequency = 1000, double amplitude = 0.1, pid_t pid = 100) {
    hal->addProcess({pid, "org.example.player",
                     SimHal::Signal{SimHal::Signal::Kind::tone, frequency, amplitude}, ""});
  }
  void startEngine() {
    if (!engine) makeEngine();
    engine->start();
    settle();
  }
  double levelOn(const std::string& uid, double from, double to) {
    return testing::rms(hal->played(uid, from, to).left);
  }
};

}  // namespace vornek
