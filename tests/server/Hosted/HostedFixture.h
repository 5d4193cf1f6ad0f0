#pragma once
// The configuration root as the server builds it, with the collections of the
// folders above the configuration and the device network attached.
#include "ConfigFixture.h"
#include "OV5hostedConfig.h"

using HostedConfigFixture = ConfigFixtureOf<OV5hostedConfig>;
