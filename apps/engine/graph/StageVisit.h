#pragma once
// Visiting every stage of a graph in its fixed order. Whatever thread owns the graph.

namespace parv::session {

// Visits every stage of every channel, then every send, then every mix.
template <class G, class F> void forEachStage(G &graph, F &&visit)
{
    for (auto &node : graph.channels)
        for (auto &stage : node.stages)
            visit(stage);
    for (auto &node : graph.sends)
        for (auto &stage : node.stages)
            visit(stage);
    for (auto &node : graph.mixes)
        for (auto &stage : node.stages)
            visit(stage);
}

} // namespace parv::session
