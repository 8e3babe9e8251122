// What every target shares: a batch of objects sent one after the other.
#include "mirror/target.hpp"

namespace tarnwick::mirror {

Status Target::put_objects(std::span<const Upload> batch, const Landed& landed) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Upload& u = batch[i];
        if (auto written = put(u.temp, u.source); !written) {
            (void)remove(u.temp);
            return fail(u.label + ": " + written.error());
        }
        if (auto moved = rename(u.temp, u.name); !moved) {
            (void)remove(u.temp);
            return fail(u.label + ": " + moved.error());
        }
        if (!landed(i)) return {};
    }
    return {};
}

}  // namespace tarnwick::mirror
