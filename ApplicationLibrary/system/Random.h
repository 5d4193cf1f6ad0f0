#pragma once

// One value drawn uniformly from [low, high], both included. Each call seeds
// a fresh generator from the system's random source; meant for the occasional
// number (logins, key material), not for bulk data. When low > high the bounds
// are taken the other way round.
int getRandomInt(int low, int high);

// One value drawn uniformly from all 2^32 bit patterns of a 32-bit integer.
int getRandomInt();
