#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "depthai-shared/datatype/DatatypeEnum.hpp"

namespace dai {

class PipelineImpl;
struct PipelineInspector;

// A processing node of a pipeline. Nodes are created only through
// Pipeline::create<N>() and belong to that pipeline. A pipeline and its nodes
// are not thread-safe: build it on one thread.
class Node {
    friend class PipelineImpl;
    friend class Pipeline;
    friend struct PipelineInspector;

 public:
    using Id = std::int64_t;

    struct DatatypeHierarchy {
        DatatypeHierarchy(DatatypeEnum d, bool c) : datatype(d), descendants(c) {}
        DatatypeEnum datatype;
        bool descendants;
    };

    class Input;

    class Output {
        Node& parent;

     public:
        enum class Type { MSender, SSender };
        const std::string group = "";
        const std::string name;
        const Type type;
        const std::vector<DatatypeHierarchy> possibleDatatypes;

        Output(Node& par, std::string n, Type t, std::vector<DatatypeHierarchy> types);
        Output(const Output&) = delete;
        Output& operator=(const Output&) = delete;

        Node& getParent() { return parent; }
        const Node& getParent() const { return parent; }
        // "<node name>.<output name>"
        std::string toString() const;
        bool isSamePipeline(const Input& in);
        bool canConnect(const Input& in);
        // Throws std::logic_error when the nodes are not on the same pipeline
        // or the link exists already, std::runtime_error("Cannot link 'A.x'
        // to 'B.y'") when the message types are incompatible.
        void link(const Input& in);
        void unlink(const Input& in);
    };

    class Input {
        Node& parent;

     public:
        enum class Type { SReceiver, MReceiver };
        const std::string group = "";
        const std::string name;
        const Type type;
        bool defaultBlocking = true;
        int defaultQueueSize = 8;
        bool waitForMessage = false;
        const std::vector<DatatypeHierarchy> possibleDatatypes;

        Input(Node& par, std::string n, Type t, std::vector<DatatypeHierarchy> types);
        Input(Node& par, std::string n, Type t, bool blocking, int queueSize, std::vector<DatatypeHierarchy> types);
        Input(Node& par, std::string n, Type t, bool blocking, int queueSize, bool waitForMessage, std::vector<DatatypeHierarchy> types);
        Input(const Input&) = delete;
        Input& operator=(const Input&) = delete;

        Node& getParent() { return parent; }
        const Node& getParent() const { return parent; }
        // "<node name>.<input name>"
        std::string toString() const;
        void setBlocking(bool blocking);
        bool getBlocking() const;
        void setQueueSize(int size);
        int getQueueSize() const;
    };

    const Id id;

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    // Type name of the node: "ColorCamera", "XLinkOut", "XLinkIn".
    virtual const char* getName() const = 0;

 protected:
    Node(const std::shared_ptr<PipelineImpl>& p, Id nodeId);

    // A node of the same type and settings, with the same id, in pipeline p.
    virtual std::shared_ptr<Node> cloneInto(const std::shared_ptr<PipelineImpl>& p) const = 0;
    // The node's settings as a JSON object text (serialised into the schema).
    virtual std::string propertiesJson() const = 0;
    // Copies input settings (blocking, queue size) from a node of the same type.
    void copyInputSettingsFrom(const Node& other);

    std::weak_ptr<PipelineImpl> parent;

 private:
    std::vector<Output*> outputRefs;
    std::vector<Input*> inputRefs;
};

}  // namespace dai
