#pragma once
// The ports the programs serve on, by which tests and benchmarks reach them:
// ov5server's web port, tethera's, and the one the test relay of remote
// support is started on (the port the cloud settings of the tests name).
namespace testports {

constexpr int kWebPort = 2001;
constexpr int kTetheraPort = 2002;
constexpr int kRelayPort = 2024;

}  // namespace testports
