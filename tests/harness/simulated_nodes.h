/*
 * The device nodes of the kestrova-sim a host runs under: their names in bus order, and this
 * process's opens and closes of each as kestrova-sim's preload counts them.
 */
#ifndef KESTROVA_SIMULATED_NODES_H
#define KESTROVA_SIMULATED_NODES_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

// Splits KESTROVA_SIM_NODES, the simulator's device nodes in bus order.
inline std::vector<std::string> simulatedNodes()
{
    std::vector<std::string> list;
    const char *env = getenv("KESTROVA_SIM_NODES");
    std::string all = env != nullptr ? env : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t space = all.find(' ', start);
        if (space == std::string::npos)
            space = all.size();
        list.push_back(all.substr(start, space - start));
        start = space + 1;
    }
    return list;
}

using NodeCountsFunction = void (*)(const char *node, int *opens, int *closes);

// kestrova-sim's preload answers for this process; null when not running under kestrova-sim.
// Looked up once, so that a child forked while another thread is busy need not call dlsym.
inline NodeCountsFunction nodeCounter()
{
    static const NodeCountsFunction counter =
        reinterpret_cast<NodeCountsFunction>(dlsym(RTLD_DEFAULT, "kestrova_sim_node_counts"));
    return counter;
}

// How often this process has opened and closed each node, in the order of the nodes given.
struct NodeCounts {
    std::vector<int> opens;
    std::vector<int> closes;
};

inline NodeCounts snapshot(const std::vector<std::string> &nodes)
{
    NodeCounts counts;
    for (const std::string &node : nodes) {
        int opens = 0, closes = 0;
        nodeCounter()(node.c_str(), &opens, &closes);
        counts.opens.push_back(opens);
        counts.closes.push_back(closes);
    }
    return counts;
}

// The simulator's nodes this process did not close as often as it opened, or never opened;
// each is named in a FAIL line on stdout.
inline int unbalancedNodes()
{
    int unbalanced = 0;
    std::vector<std::string> nodes = simulatedNodes();
    NodeCounts counts = snapshot(nodes);
    for (size_t node = 0; node < nodes.size(); node++) {
        int opens = counts.opens[node], closes = counts.closes[node];
        if (opens != closes || opens == 0) {
            printf("FAIL %s opened %d times, closed %d times\n", nodes[node].c_str(), opens,
                   closes);
            unbalanced++;
        }
    }
    return unbalanced;
}

#endif // KESTROVA_SIMULATED_NODES_H
