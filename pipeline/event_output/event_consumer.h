// The event consumer: turns the finished meteors that the detection threads
// (and offline scans) queue into saved events. For each meteor that kept
// frames it stacks the frames, lets the classifier decide whether the event
// goes on (one diagnostics row per decision when switched on), computes the
// sky track and shower, chooses the event folder, saves the event, releases
// the meteor's frames and publishes it in the context's latest meteors.
//
// Nothing is lost without a word: every meteor taken off the queue ends as a
// saved event, as an event the classifier rejected (an info line), or as one
// error line that names it (camera and local time, meteor_name.h) and says
// why, with the reason in its save_error; such a meteor is published too, so
// that the pages can show what failed. At a stop that must be over in time
// (the context's stop, consumer_stop.h) a meteor whose files could not be
// whole by the stop's deadline is not begun: it gets that error line and is
// not published, the pages being gone. The database never holds up the
// files: the rows of the events written so far are stored whenever db_mtx
// is free (all under one hold), and only a drained queue, or many events
// waiting, makes the consumer wait for it; the same holds for live_mtx when
// publishing.
// Rows that a busy, locked or full database refuses wait in the context's
// backlog, each event whole on disk with its note, and are tried again about
// once a second (each try waits only briefly for another connection), in
// the order the events were saved; the events of a pass join them untried.
// Such an event is published once its rows are in. The first call takes up
// the rows the start-up repair could not store; rows still waiting when the
// program ends are stored by the next start.
// Runs only on the event-consumer thread; locks as the context says, never
// two at a time.
#pragma once

#include <Simd/Simd.h>

#include "camera/meteor_queue.h"
#include "detector/meteor.h"
#include "event_records.h"

// Drains the queue once: returns when a dequeue finds it empty, with every
// event taken stored and published, or waiting for its rows. Each meteor's
// files are written before the next is taken; a failure of one meteor (any
// exception) is logged as "Fail to save meteor: <reason> (meteor <name>)" and
// the meteor is published unsaved. With a stop in the context, a meteor the
// stop gives up (Take, BeginFiles) is dropped, named by the stop. Seeds
// last_id from the database while it is 0 or less. Never throws for one
// meteor's failures.
void Detect(MeteorQueue& queue, DetectContext& ctx);

// The per-pixel, per-channel maximum over the meteor's frames: each frame
// counts with its colour image when it has one with pixels, otherwise with
// its grey image; frames of another size or format than the first usable
// one are left out. Empty when no frame has pixels.
Simd::View<Simd::MiAllocator> StackMeteorFrames(const Simd::Motion::Meteor& meteor);
