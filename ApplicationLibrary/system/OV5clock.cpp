/*
 * Returns one real clock for the whole process, a function-local static built on the first call.
 */
#include "OV5clock.h"

const OV5clock& OV5clock::Real() {
    static const OV5realClock clock;
    return clock;
}
