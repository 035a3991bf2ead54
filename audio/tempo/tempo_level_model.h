// Weights of the level choice (see OnsetPeriodicity::levelCandidates), one
// per feature in levelFeatureNames' order: a candidate's score is their dot
// product with its features, and the highest score is the beat. A feature
// whose weight is 0 is not computed when a song is read (only the weighted
// ones and the three the rules below read are); it stays listed so that the
// trainer can dump and probe it.
//
// Written by
//   tempo-model/train-level-choice --split tuning --weights prior --why ... --out audio/tempo/tempo_level_model.h
// from the tuning part of the charted-song corpus (tempo-model/tempo-corpus.tsv, built
// with tempo-model/build-tempo-corpus): rerun that rather than edit this file.
// The weights are the hand-set rule's (PRIOR in the script), kept by --weights prior;
// only minLikenessShare and the four-on-the-floor thresholds below come from the corpus.
// The fit gains little held out (L2 weight 100: 85.7 % against the rule's
// 85.0 %, two songs; 300 and 1000: 85.0 %) and reads two of the 80
// development clips (190 and 200 BPM) at half tempo (Acc1 91.2 to 88.8 %).
// For comparison, the fit the script makes on the same songs:
// a conditional logit (softmax over each song's candidates) whose weights are
// the hand-set rule plus corrections; the L2 weight on the corrections
// (100) and the likeness share (0.2) chosen by 5-fold
// cross-validation with whole repositories held out. 293 songs from
// 51 repositories, 289 with the chart's level among the kept candidates;
// level picked right by the fit: 85.7 % held out, 85.7 % fitted.
#pragma once

#include <array>

namespace stepchart {

inline constexpr std::array<double, 27> levelWeights = {
    0.0, // octave
    -3,  // octaveSquared
    0.0, // onsetsPerBeatSquared
    0.0, // beatLine
    0.0, // halfLine
    0.0, // quarterLine
    0.0, // barLine
    0.0, // highBeat
    0.8, // highHalf
    0.0, // lowBeat
    0.0, // lowHalf
    0.0, // likenessShare
    0.0, // periodicityShare
    0.0, // isPulse
    -5,  // nonBinary
    0.7, // spectral
    0.0, // lowBar
    0.0, // lowLike
    0.0, // highBackbeat
    0.0, // kickSnare
    0.0, // harmonyBar
    0.0, // harmonyHalfBar
    0.0, // harmonyBeat
    0.0, // lowWholeBar
    0.0, // octaveByOnsets
    0.0, // octaveByHighOnsets
    0.0, // octaveByLowOnsets
};
// Levels whose beat-to-beat likeness is below this share of the best
// candidate's are never chosen.
inline constexpr double minLikenessShare = 0.2;
// A chosen level whose kick (low band) repeats at its beat less than
// maxFastKickLikeness, and whose high band plays no backbeat (repeats at two
// beats less than at one, by maxFastBackbeat), gives way to its half when
// the half's kick repeats at its beat more than minSlowKickLikeness. Chosen
// on the same songs by a grid search (no song's level made wrong, the most
// right, the loosest among equals): 249 songs right against 249 without it, changing
// 0; held out (same folds) 84.6 % against 85.0 %.
struct FourOnTheFloor {
    double maxFastKickLikeness, minSlowKickLikeness, maxFastBackbeat;
};
inline constexpr FourOnTheFloor fourOnTheFloor = {0.3, 0.7, 0.05};

} // namespace stepchart
