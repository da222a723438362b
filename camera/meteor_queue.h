// The queue that carries finished meteors from every camera's detection
// thread (and from offline scans) to the event consumer.
#pragma once

#include <concurrentqueue.h>

#include <memory>

#include "detector/meteor.h"

using MeteorQueue = moodycamel::ConcurrentQueue<std::shared_ptr<Simd::Motion::Meteor>>;
