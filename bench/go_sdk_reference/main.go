// A one-tool MCP server on the official Go SDK, the reference the agent-service benchmark measures
// against: streamable HTTP with sessions and JSON answers on 127.0.0.1 at a free port. It prints
// {"port":...} as one line and stops when its standard input closes.
package main

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"

	"github.com/modelcontextprotocol/go-sdk/mcp"
)

type noArguments struct{}

// The answer of the agent server's stand-in tool: the tool's name and its arguments.
type standIn struct {
	Arguments map[string]any `json:"arguments"`
	Tool      string         `json:"tool"`
}

func listServers(_ context.Context, _ *mcp.CallToolRequest, _ noArguments) (*mcp.CallToolResult, standIn, error) {
	return nil, standIn{Arguments: map[string]any{}, Tool: "list_servers"}, nil
}

func main() {
	server := mcp.NewServer(&mcp.Implementation{Name: "reference", Version: "1.0.0"}, nil)
	mcp.AddTool(server, &mcp.Tool{Name: "list_servers", Description: "Lists the servers."}, listServers)
	handler := mcp.NewStreamableHTTPHandler(func(*http.Request) *mcp.Server { return server },
		&mcp.StreamableHTTPOptions{JSONResponse: true})

	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	line, _ := json.Marshal(map[string]int{"port": listener.Addr().(*net.TCPAddr).Port})
	fmt.Println(string(line))
	go func() {
		_, _ = io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	_ = http.Serve(listener, handler)
}
