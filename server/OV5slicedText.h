#pragma once
// The configuration's whole text, as a file holds it, written without holding
// the configuration mutex for the whole of it.
#include <chrono>
#include <functional>

class OV5config;
class jsStringBuffer;

// Writes into `buffer` the text that ConfigString writes for a file (every
// mask bit, no key), taking the configuration mutex for at most about `slice`
// at a time: the members of the numbered collections (most of a large
// configuration) are written a few at a time, everything else one top-level
// member at a time. The threads that wait for the mutex, the web thread above
// all, wait a slice instead of the whole text.
//
// Each member is written whole and as it was at one moment; members changed
// while the text is built may be written from before or after the change.
// Where a slice would have to go on after a member that has meanwhile left
// its collection, or in a tree made anew (another configuration loaded), the
// text is written again, whole, under the mutex.
//
// `giveUp` is asked at each pause; when it answers true the text is left
// unfinished and the result is false. `longestHold`, when given, is set to
// the longest the mutex was held at a time.
bool ConfigTextInSlices(OV5config& config, jsStringBuffer& buffer, std::chrono::microseconds slice,
                        const std::function<bool()>& giveUp = {}, std::chrono::microseconds* longestHold = nullptr);
