// Weights of the level choice (see OnsetPeriodicity::levelCandidates), one
// per feature in levelFeatureNames' order: a candidate's score is their dot
// product with its features, and the highest score is the beat.
//
// These are the hand-set rule the detector has used so far (the spectral sum
// of a level's beat and subdivisions, the high bands on its half-beats, a
// prior of minus 3 per squared octave from 130 BPM, octaves of the pulse
// only) in this form. bench/train-level-choice fits corrections to them on
// the tuning part of the charted-song corpus (bench/tempo-corpus.tsv) and
// writes this file. On the corpus so far (243 tuning songs from 43
// repositories, nearly all Friday Night Funkin' mods) the corrections it
// chooses by cross-validation pick 84.0 % of the levels right held out
// against 83.5 % for this rule, and lose two of the development clips
// (Acc1 91.2 to 88.8 %); freer fits did no better held out. So the rule
// stays until a broader corpus supports a fit.
#pragma once

#include <array>

namespace stepchart {

inline constexpr std::array<double, 17> levelWeights = {
    0.0,  // octave
    -3.0, // octaveSquared
    0.0,  // onsetsPerBeatSquared
    0.0,  // beatLine
    0.0,  // halfLine
    0.0,  // quarterLine
    0.0,  // barLine
    0.0,  // highBeat
    0.8,  // highHalf
    0.0,  // lowBeat
    0.0,  // lowHalf
    0.0,  // likenessShare
    0.0,  // periodicityShare
    0.0,  // isPulse
    -5.0, // nonBinary
    0.7,  // spectral
    0.0,  // lowBar
};
// Levels whose beat-to-beat likeness is below this share of the best
// candidate's are never chosen.
inline constexpr double minLikenessShare = 0.2;

} // namespace stepchart
