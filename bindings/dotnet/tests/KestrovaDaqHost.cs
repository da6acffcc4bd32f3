// The .NET binding's test host, run by test_kestrova_daq_dotnet.py:
//   KestrovaDaqHost.exe METHOD A [B]    calls KestrovaDaq.METHOD and prints its result
//   KestrovaDaqHost.exe --imports       prints "Method EntryPoint CallingConvention
//                                       argument-count" for each method of KestrovaDaq
using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Kestrova;

static class KestrovaDaqHost
{
    static int Main(string[] args)
    {
        MethodInfo[] methods = typeof(KestrovaDaq).GetMethods(BindingFlags.Public | BindingFlags.Static);
        if (args.Length == 1 && args[0] == "--imports")
        {
            foreach (MethodInfo method in methods.OrderBy(m => m.Name, StringComparer.Ordinal))
            {
                var import = (DllImportAttribute)method
                    .GetCustomAttributes(typeof(DllImportAttribute), false).Single();
                Console.WriteLine("{0} {1} {2} {3} {4}", method.Name, import.Value,
                                  import.EntryPoint, import.CallingConvention,
                                  method.GetParameters().Length);
            }
            return 0;
        }
        MethodInfo called = args.Length >= 2 ? methods.SingleOrDefault(m => m.Name == args[0]) : null;
        if (called == null || called.GetParameters().Length != args.Length - 1)
        {
            Console.Error.WriteLine("usage: KestrovaDaqHost.exe METHOD A [B] | --imports");
            return 2;
        }
        object[] arguments = args.Skip(1).Select(text => (object)int.Parse(text)).ToArray();
        Console.WriteLine((int)called.Invoke(null, arguments));
        return 0;
    }
}
