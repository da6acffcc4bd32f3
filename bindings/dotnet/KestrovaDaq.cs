// .NET binding of KestrovaDAQ, the library that drives one Kestrova32 DAQ USB board.
//
// Add this file to a project and put the KestrovaDAQ.dll of the process's width next to the
// program: x86\KestrovaDAQ.dll for a process that runs 32-bit (platform target x86, or AnyCPU
// with "Prefer 32-bit"), x64\KestrovaDAQ.dll for a 64-bit one. An AnyCPU program runs
// 64-bit on 64-bit Windows. The wrong width fails on the first call with a
// BadImageFormatException; a missing DLL with a DllNotFoundException. On Linux (Mono,
// .NET) the same file loads libKestrovaDAQ.so through the loader's search path.
//
// Every call finds and opens the board, sends at most one vendor request, closes the board
// and returns byte 0 of the board's reply as a signed value (-128 to 127). Only the low 16
// bits of each argument reach the board. If the board cannot be found, the library ends the
// whole process with exit status 1, after one line on stderr (except Avr and ReadAnalog):
// no exception is thrown and no finally block runs. A program that must survive a missing
// board checks first with Avr in a child process (kestrova.exe avr 1, exit status 0 when the
// board is there).
using System.Runtime.InteropServices;

namespace Kestrova
{
    /// <summary>The fourteen functions of KestrovaDAQ, each one call of the C library.</summary>
    public static class KestrovaDaq
    {
        private const string Library = "KestrovaDAQ";

        /// <summary>Presence check: opens and closes the board, sends nothing.</summary>
        /// <returns><paramref name="a"/>, unchanged.</returns>
        [DllImport(Library, EntryPoint = "avr", CallingConvention = CallingConvention.Cdecl)]
        public static extern int Avr(int a);

        /// <summary>Reads analog input <paramref name="a"/> (channel 0-7).</summary>
        /// <returns>The reading as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "read_analog", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadAnalog(int a);

        /// <summary>Sets all eight bits of port <paramref name="a"/> (0-3 for A-D) to
        /// <paramref name="b"/>.</summary>
        /// <returns>The port's new value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "on_off_all_port", CallingConvention = CallingConvention.Cdecl)]
        public static extern int OnOffAllPort(int a, int b);

        /// <summary>Switches bit <paramref name="a"/> of port A off (<paramref name="b"/> 0)
        /// or on (any other <paramref name="b"/>).</summary>
        /// <returns>Port A's new value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "on_off_bit_porta", CallingConvention = CallingConvention.Cdecl)]
        public static extern int OnOffBitPortA(int a, int b);

        /// <summary>Switches bit <paramref name="a"/> of port B off (<paramref name="b"/> 0)
        /// or on (any other <paramref name="b"/>).</summary>
        /// <returns>Port B's new value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "on_off_bit_portb", CallingConvention = CallingConvention.Cdecl)]
        public static extern int OnOffBitPortB(int a, int b);

        /// <summary>Switches bit <paramref name="a"/> of port C off (<paramref name="b"/> 0)
        /// or on (any other <paramref name="b"/>).</summary>
        /// <returns>Port C's new value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "on_off_bit_portc", CallingConvention = CallingConvention.Cdecl)]
        public static extern int OnOffBitPortC(int a, int b);

        /// <summary>Switches bit <paramref name="a"/> of port D off (<paramref name="b"/> 0)
        /// or on (any other <paramref name="b"/>).</summary>
        /// <returns>Port D's new value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "on_off_bit_portd", CallingConvention = CallingConvention.Cdecl)]
        public static extern int OnOffBitPortD(int a, int b);

        /// <summary>Reads bit <paramref name="a"/> (0-7) of port A.</summary>
        /// <returns>0 or 1.</returns>
        [DllImport(Library, EntryPoint = "read_bit_porta", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadBitPortA(int a);

        /// <summary>Reads bit <paramref name="a"/> (0-7) of port B.</summary>
        /// <returns>0 or 1.</returns>
        [DllImport(Library, EntryPoint = "read_bit_portb", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadBitPortB(int a);

        /// <summary>Reads bit <paramref name="a"/> (0-7) of port C.</summary>
        /// <returns>0 or 1.</returns>
        [DllImport(Library, EntryPoint = "read_bit_portc", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadBitPortC(int a);

        /// <summary>Reads bit <paramref name="a"/> (0-7) of port D.</summary>
        /// <returns>0 or 1.</returns>
        [DllImport(Library, EntryPoint = "read_bit_portd", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadBitPortD(int a);

        /// <summary>Reads all eight bits of port <paramref name="a"/> (0-3 for A-D).</summary>
        /// <returns>The port's value as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "read_all_port", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadAllPort(int a);

        /// <summary>Writes the byte <paramref name="b"/> to EEPROM address
        /// <paramref name="a"/> (0-511). Note the order: address first.</summary>
        /// <returns>The byte now stored, as a signed byte.</returns>
        [DllImport(Library, EntryPoint = "write_eeprom", CallingConvention = CallingConvention.Cdecl)]
        public static extern int WriteEeprom(int a, int b);

        /// <summary>Reads the byte at EEPROM address <paramref name="a"/> (0-511).</summary>
        /// <returns>The byte as a signed value (-1 for an erased 0xFF).</returns>
        [DllImport(Library, EntryPoint = "read_eeprom", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadEeprom(int a);
    }
}
