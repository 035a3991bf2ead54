// Weights of the level choice (see OnsetPeriodicity::levelCandidates), one
// per feature in levelFeatureNames' order. Hand-set from the earlier rule
// (spectral sum, hats on the half-beats, a prior around 130 BPM); to be
// replaced by weights fitted on charted songs.
#pragma once

#include <array>

namespace stepchart {

inline constexpr std::array<double, 19> levelWeights = {
    0.0, -3.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.8, 0.0, 0.0, 0.0, 0.0, 0.7, 0.0, 0.0, -2.0, 0.0};
// Levels whose beat-to-beat likeness is below this share of the best
// candidate's are never chosen.
inline constexpr double minLikenessShare = 0.2;

} // namespace stepchart
