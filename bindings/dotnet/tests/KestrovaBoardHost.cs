// The test host of KestrovaBoard.cs, run by test_kestrova_board_dotnet.py:
//   KestrovaBoardHost.exe list                          prints one line per board
//   KestrovaBoardHost.exe details SERIAL|-              the library's version, then the open
//       board's line as list prints it
//   KestrovaBoardHost.exe SERIAL|- METHOD ARGS... ...    opens the board (- for the first),
//       calls each METHOD with its int ARGS in turn and prints one line per call: the result
//       (a Request's bytes joined by spaces), or "error CODE" for a BoardException
using System;
using System.Linq;
using System.Reflection;
using Kestrova;

static class KestrovaBoardHost
{
    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "list")
        {
            foreach (BoardInfo info in Board.List())
                PrintInfo(info);
            return 0;
        }
        if (args.Length == 2 && args[0] == "details")
        {
            Console.WriteLine(Board.Version);
            using (var board = new Board(args[1] == "-" ? null : args[1]))
                PrintInfo(board.Details);
            return 0;
        }
        if (args.Length == 0)
        {
            Console.Error.WriteLine("usage: KestrovaBoardHost.exe list | SERIAL|- METHOD ARGS...");
            return 2;
        }
        try
        {
            using (var board = new Board(args[0] == "-" ? null : args[0]))
            {
                for (int i = 1; i < args.Length;)
                {
                    MethodInfo method = typeof(Board).GetMethod(args[i]);
                    int count = method.GetParameters().Length;
                    object[] arguments = args.Skip(i + 1).Take(count).Select(a => (object)int.Parse(a)).ToArray();
                    i += 1 + count;
                    try
                    {
                        object result = method.Invoke(board, arguments);
                        var bytes = result as byte[];
                        Console.WriteLine(result == null ? "done" :
                                          bytes != null ? string.Join(" ", bytes) : result.ToString());
                    }
                    catch (TargetInvocationException e) when (e.InnerException is BoardException)
                    {
                        Console.WriteLine("error {0}", ((BoardException)e.InnerException).Code);
                    }
                }
            }
        }
        catch (BoardException e)
        {
            Console.WriteLine("open error {0} {1}", e.Code, e.Error);
        }
        return 0;
    }

    static void PrintInfo(BoardInfo info)
    {
        Console.WriteLine("{0:x4}:{1:x4} {2}|{3}|{4}|{5}", info.VendorId, info.ProductId,
                          info.Manufacturer, info.Product, info.Serial, info.Location);
    }
}
