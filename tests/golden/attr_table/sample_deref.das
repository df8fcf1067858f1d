  String title "My \"data\"";
  Int32 count 1, 2, 3;
  lat%20lon {
      Float64 valid%20range -90, 90;
      String t "My \"data\"";
      inner {
          Url href "http://x/y?a=1&b=<2>";
          Byte b 255;
      }
      String a%3cb%26c "x";
  }
  g2 {
      Float64 valid%20range -90, 90;
      String t "My \"data\"";
      inner {
          Url href "http://x/y?a=1&b=<2>";
          Byte b 255;
      }
      String a%3cb%26c "x";
  }
  empty {
  }
